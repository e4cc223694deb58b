// Every file the commands open for the user is refused at once when it is no regular file: a
// named pipe (which would block a reader for ever), a folder or a device, whatever its name says.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "apps/studio/src/testing/odd_files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class OutsideFiles : public Groups {
  protected:
    Reply open_through_dialog(std::string_view command, const fs::path& path) {
        env_.open_dialog = [path](const FileFilter&) -> Result<std::optional<fs::path>> {
            return std::optional<fs::path>(path);
        };
        return ask(command);
    }
};

TEST_F(OutsideFiles, EveryEntryPointRefusesWhatIsNoRegularFile) {
    // A folder, a pipe or a device: the user reads the plain cause, on the line under our own
    // sentence.
    const std::string plain = mark("That is a folder or a device, not a file.");
    const auto document = [this](const fs::path& p) {
        return ask("open_document", fmt::format(R"({{"path":"{}"}})", p.string()));
    };
    const struct {
        std::string name;
        std::function<Reply(const fs::path&)> call;
        // The message for a file that cannot be opened.
        std::string message;
    } entries[] = {
        {"scan.png", document, mark("Couldn't open that picture.") + "\n" + plain},
        {"photo.jpg", document, mark("Couldn't open that picture.") + "\n" + plain},
        {"notes.txt", document, mark("Couldn't open that file.") + "\n" + plain},
        {"book.pdf", document, mark("Couldn't open that file.") + "\n" + plain},
        {"voice.wav",
         [this](const fs::path& p) { return open_through_dialog("import_recording", p); },
         mark("Couldn't read that file") + "\n" + plain},
    };
    for (const auto& entry : entries) {
        testing_support::OddFiles odd(app_.root() / "odd", entry.name);
        for (const auto& file : odd.files) {
            SCOPED_TRACE(entry.name + " as a " + file.kind);
            EXPECT_EQ(entry.call(file.path), err(entry.message));
        }
        EXPECT_FALSE(odd.freed) << entry.name << ": a reader waited on the pipe";
    }
    EXPECT_TRUE(state().library.list().empty());
    EXPECT_FALSE(*state().pending_recording.lock());
}

}  // namespace
}  // namespace quenlo
