// The audiobook commands through the dispatcher: answers, failures as one translated text, the
// remembered format and folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "apps/studio/src/audio_files/tests/audiobook_support.h"
#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/testing/dispatch_call.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "base/json.h"
#include "base/utf.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;
using Answer = shell::Answer;

// Runs the audiobook commands through dispatch_command over a store with one voice and one book.
// call() sends a command and waits for its answer, and json_of() parses a successful one; the
// tests then compare the answer with the settings in memory, the saved settings and the folders on
// disk. The engine and the folder dialog are fakes that a test sets up before the call.
class AudiobookCommands : public testing::Test {
  protected:
    void SetUp() override {
        // The fake engine keeps state between tests. It is reset and given its script before
        // voices.create() uses it below.
        qt_fake_reset();
        script_voice_ref();
        const std::vector<float> samples(2400, 0.1f);
        auto voice = books_.state().voices.create(*fake_engine(), "Reader", samples, "W.", "own");
        ASSERT_TRUE(voice);
        voice_ = voice->meta.id;
        doc_ = books_.add_book({"Book", "Ann", {{"One", "Some words."}}});
        folder_ = books_.app().root() / "Audiobooks";
        // Only the setting is written; the folder isn't made, and the ChooseFolder test relies on
        // that.
        books_.state().settings.lock()->audiobook_dir = folder_.string();
    }
    // Destroying the pool waits for its tasks. It has to happen here, because env_ is declared
    // after pool_ and would otherwise be destroyed first, while a task might still use it.
    void TearDown() override { pool_.reset(); }

    Answer call(std::string_view name, std::string args) {
        // Shared with the responder, which may be called on a pool thread and can outlive this
        // function's own reference.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        shell::CommandCall c{"main", std::string(name), false, std::move(args),
                             shell::Responder([answered](Answer a) { answered->set_value(a); })};
        EXPECT_TRUE(dispatch_command(env_, c)) << name;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        Answer a = future.get();
        // A failure as the lines of its record.
        if (a.kind == Answer::Kind::failure) a.data = failure_lines(a.data);
        return a;
    }
    Json json_of(const Answer& a) {
        EXPECT_EQ(a.kind, Answer::Kind::json) << a.data;
        auto j = parse_json(a.data);
        EXPECT_TRUE(j) << a.data;
        // An unreadable answer gives a null Json, so the test goes on and fails in its comparisons
        // without dereferencing an empty result.
        return j ? *j : Json();
    }

    BookApp books_{"commands"};
    std::string voice_, doc_;
    fs::path folder_;
    // What the folder dialog returns; none stands for a cancelled dialog. pick_folder reads it at
    // the moment of the call, so a test can change it between commands.
    std::optional<fs::path> pick_;
    std::unique_ptr<TaskPool> pool_ = std::make_unique<TaskPool>();
    CommandEnv env_{
        .app = books_.handle(),
        .open_dialog = {},
        .recorder = {},
        .tasks = *pool_,
        .pick_folder = [this](const fs::path&) -> Result<std::optional<fs::path>> { return pick_; },
    };
};

TEST_F(AudiobookCommands, StartPauseResumeListDelete) {
    EXPECT_EQ(call("audiobook_list", "{}").data, "[]");
    const Json started = json_of(
        call("audiobook_start",
             fmt::format(R"({{"docId":"{}","voiceId":"{}","format":"Chapters"}})", doc_, voice_)));
    // The job carries the normalised lower-case word, while the setting checked below keeps
    // "Chapters" as it was given.
    EXPECT_EQ(started["format"], "chapters");
    EXPECT_EQ(started["state"], "queued");
    // The output is the book's title below the audiobook folder.
    EXPECT_EQ(started["output"], (folder_ / "Book").string());
    EXPECT_EQ(books_.state().settings.lock()->audiobook_format.word(), "Chapters");
    const std::string id = started["id"];
    const std::string id_arg = fmt::format(R"({{"id":"{}"}})", id);

    EXPECT_EQ(json_of(call("audiobook_pause", id_arg))["state"], "paused");
    EXPECT_EQ(json_of(call("audiobook_resume", id_arg))["state"], "queued");
    const Json listed = json_of(call("audiobook_list", "{}"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    // The job is still queued, so it has no tracks to list; this is a failure, not an empty list.
    const Answer not_ready = call("audiobook_tracks", id_arg);
    EXPECT_EQ(not_ready.kind, Answer::Kind::failure);
    EXPECT_EQ(not_ready.data, "That audiobook isn't ready yet.");
    // Nothing has been written to the output yet, and reveal reports that in the same words as for
    // an audiobook that was moved away.
    const Answer gone = call("audiobook_reveal", id_arg);
    EXPECT_EQ(gone.data, "The audiobook isn't there any more (it was moved or deleted).");

    EXPECT_EQ(call("audiobook_delete", id_arg).data, "null");
    // Deleting twice is an error, unlike disconnecting an agent twice. The reason follows the
    // heading on a line of its own, so just the start is compared.
    const Answer again = call("audiobook_delete", id_arg);
    EXPECT_EQ(again.kind, Answer::Kind::failure);
    EXPECT_TRUE(again.data.starts_with("Couldn't delete it\n")) << again.data;
    // An id with a path in it is refused for its form, with a different message from that for a
    // job that isn't there.
    const Answer bad = call("audiobook_pause", R"({"id":"../x"})");
    EXPECT_EQ(bad.data, "Something went wrong.\nbad audiobook id");
}

TEST_F(AudiobookCommands, AFailedStartStillRemembersTheFormat) {
    const Answer a = call("audiobook_start",
                          fmt::format(R"({{"docId":"d404","voiceId":"{}","format":"x"}})", voice_));
    EXPECT_EQ(a.kind, Answer::Kind::failure);
    EXPECT_TRUE(a.data.starts_with("That document isn't in the library any more.\n")) << a.data;
    // The format is stored although the start failed, and stored as given even though "x" names no
    // format.
    EXPECT_EQ(books_.state().settings.lock()->audiobook_format.word(), "x");
    // Now the document exists and the voice doesn't, so the error is about the voice.
    const Answer v =
        call("audiobook_start",
             fmt::format(R"({{"docId":"{}","voiceId":"v404","format":"single"}})", doc_));
    EXPECT_TRUE(v.data.starts_with("That voice was deleted.\n")) << v.data;
}

TEST_F(AudiobookCommands, ChooseFolder) {
    // Cancelled: the folder in force, made if it was missing.
    EXPECT_EQ(json_of(call("audiobook_choose_folder", "{}")), folder_.string());
    // Cancelling made the folder, which SetUp had left out.
    EXPECT_TRUE(fs::is_directory(folder_));
    pick_ = books_.app().root() / "Chosen";
    EXPECT_EQ(json_of(call("audiobook_choose_folder", "{}")), pick_->string());
    EXPECT_EQ(books_.state().settings.lock()->audiobook_dir, pick_->string());
    EXPECT_EQ(Settings::load(books_.app().data()).audiobook_dir, pick_->string());
}

TEST_F(AudiobookCommands, AFolderNameThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
    // The byte 0xFF never occurs in valid UTF-8, though a Linux file name may contain it.
    const fs::path odd = books_.app().root() / "Livres \xff";
    // The message shows the name with the invalid byte replaced, so the answer itself can still be
    // sent as valid text.
    const std::string refused = "The folder " + replace_invalid_utf8(odd.string()) +
                                " can't hold audiobooks: its name is not valid UTF-8.";
    // Writes the good folder to settings.json now, so that the later loads have a known value to
    // compare with.
    ASSERT_TRUE(Settings::save(books_.app().data(), *books_.state().settings.lock()));

    // Chosen as the audiobook folder: refused, the setting and settings.json as they were.
    pick_ = odd;
    const Answer chosen = call("audiobook_choose_folder", "{}");
    EXPECT_EQ(chosen.kind, Answer::Kind::failure);
    EXPECT_EQ(chosen.data, refused);
    EXPECT_EQ(books_.state().settings.lock()->audiobook_dir, folder_.string());
    EXPECT_EQ(Settings::load(books_.app().data()).audiobook_dir, folder_.string());

    // A job whose output would lie in it: refused, nothing made or listed.
    books_.state().settings.lock()->audiobook_dir = odd.string();
    // The setting was put in place directly, past the check of the choose command, so the start
    // has to refuse the folder by itself.
    const Answer started =
        call("audiobook_start",
             fmt::format(R"({{"docId":"{}","voiceId":"{}","format":"single"}})", doc_, voice_));
    EXPECT_EQ(started.kind, Answer::Kind::failure);
    EXPECT_EQ(started.data, refused);
    // The refusal comes before any folder is made and before the job is listed.
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_TRUE(books_.books().list_jobs().empty());

    // The store's own writer never writes such a name, so settings.json stays readable.
    auto saved = Settings::save(books_.app().data(), *books_.state().settings.lock());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), "`audiobook_dir` is not valid UTF-8");
    // The failed save left the earlier file whole: it still names the good folder, while the
    // memory holds the bad one.
    EXPECT_EQ(Settings::load(books_.app().data()).audiobook_dir, folder_.string());
}

TEST_F(AudiobookCommands, WithoutTheStoreTheListIsEmpty) {
    // The store may be missing from the handle; the list then answers as if there were no jobs,
    // not with an error.
    env_.app.audiobooks = nullptr;
    EXPECT_EQ(call("audiobook_list", "{}").data, "[]");
}

}  // namespace
}  // namespace quenlo
