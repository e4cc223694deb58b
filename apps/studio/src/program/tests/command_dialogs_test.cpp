/*
 * Checks the wrappers that let environment variables stand in for the open and save dialogs. The
 * fixture wraps fake dialogs that count their calls and return fixed paths, so each test can tell
 * from the path and the count whether the variable or the dialog answered. Variables belong to the
 * whole process, so they are cleared before and after each test.
 */
#include "apps/studio/src/program/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quenlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariables[] = {"QUENLO_TEST_DOCUMENT", "QUENLO_TEST_RECORDING",
                                      "QUENLO_TEST_CLIP", "QUENLO_TEST_SAVE_DIR"};

class CommandDialogs : public testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kVariables) ::unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    // The system's dialog: counts its calls and answers as if the user chose `chosen`.
    int shown_ = 0;
    // Built before a test sets its variable, so the tests pass only if the wrapper reads the
    // environment at the call, not when it is made.
    OpenDialog open_ =
        open_dialog_with_test_files([this](const FileFilter&) -> Result<std::optional<fs::path>> {
            ++shown_;
            return std::optional<fs::path>("/chosen/by/user");
        });
    SaveDialog save_ = save_dialog_with_test_folder(
        [this](const FileFilter&, const std::string& name) -> Result<std::optional<fs::path>> {
            ++shown_;
            return std::optional<fs::path>("/chosen/by/user/" + name);
        });

    static FileFilter filter(FileUse use) { return FileFilter{"Audio", {"wav"}, "Choose", use}; }
};

// Each use answers with its own variable only, and the value as it is, the empty one included.
TEST_F(CommandDialogs, EachUseTakesItsOwnVariableInPlaceOfTheDialog) {
    const struct {
        FileUse use;
        const char* variable;
    } uses[] = {
        {FileUse::document, "QUENLO_TEST_DOCUMENT"},
        {FileUse::recording, "QUENLO_TEST_RECORDING"},
        {FileUse::clip, "QUENLO_TEST_CLIP"},
    };
    for (const auto& set : uses) {
        SCOPED_TRACE(set.variable);
        ::setenv(set.variable, "/test/file.wav", 1);
        // Each variable is tried against the three uses, so a use that answers to another's
        // variable fails here.
        for (const auto& asked : uses) {
            shown_ = 0;
            auto got = open_(filter(asked.use));
            ASSERT_TRUE(got);
            if (asked.use == set.use) {
                EXPECT_EQ(*got, std::optional<fs::path>("/test/file.wav"));
                EXPECT_EQ(shown_, 0);
            } else {
                EXPECT_EQ(*got, std::optional<fs::path>("/chosen/by/user"));
                EXPECT_EQ(shown_, 1);
            }
        }
        shown_ = 0;
        // This use has no variable of its own, so the dialog must be shown whichever one is set.
        EXPECT_EQ(*open_(filter(FileUse::other)), std::optional<fs::path>("/chosen/by/user"));
        EXPECT_EQ(shown_, 1);

        ::setenv(set.variable, "", 1);
        shown_ = 0;
        // A variable set to nothing gives a present but empty path, which differs from no choice
        // at all, and the dialog stays closed.
        EXPECT_EQ(*open_(filter(set.use)), std::optional<fs::path>(fs::path()));
        EXPECT_EQ(shown_, 0);
        ::unsetenv(set.variable);
    }
}

TEST_F(CommandDialogs, WithoutVariablesTheDialogChooses) {
    for (FileUse use : {FileUse::document, FileUse::recording, FileUse::clip, FileUse::other})
        EXPECT_EQ(*open_(filter(use)), std::optional<fs::path>("/chosen/by/user"));
    EXPECT_EQ(*save_(filter(FileUse::other), "a.mp3"),
              std::optional<fs::path>("/chosen/by/user/a.mp3"));
    // Four open calls and one save call, each reaching the dialog once.
    EXPECT_EQ(shown_, 5);
}

TEST_F(CommandDialogs, SavesGoToTheTestFolderUnderTheOfferedName) {
    ::setenv("QUENLO_TEST_SAVE_DIR", "/saves", 1);
    EXPECT_EQ(*save_(filter(FileUse::other), "Hello there.mp3"),
              std::optional<fs::path>("/saves/Hello there.mp3"));
    EXPECT_EQ(shown_, 0);
}

}  // namespace
}  // namespace quenlo
