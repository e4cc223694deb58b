// Text to audio file on our speech library: progress per piece, the M4A of the history entry as
// ffprobe reads it, one generation at a time, cancelling and an empty text.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "apps/studio/src/commands/playback.h"
#include "apps/studio/src/commands/tests/gen_encoding_check.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "platform/system/process.h"
#include "voice-engine/tests/speech_fixture.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three sentences of about 150 bytes each: one piece apiece.
const std::string kThreePieces =
    "The first sentence of this text goes on for a while, so that it fills a piece of its own "
    "with words and then a few more words. "
    "The second sentence of this text goes on for a while as well, so that it also fills a "
    "piece of its own with words. "
    "The third sentence of this text ends the text after it has gone on for a while, filling "
    "the last piece with its words.";

// Runs ffprobe with no standard input and an output limit of 1 MiB (1 << 20 bytes). When there is
// no output the parser is given "{}", since parsing an empty string would throw and hide the
// failure noted before it.
nlohmann::json probe(const fs::path& file) {
    auto r = platform::program_output(
        {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", file.string()},
        std::size_t{1} << 20, {.no_input = true});
    // An EXPECT, because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(r && r->exit_code == 0);
    return nlohmann::json::parse(r && !r->out.empty() ? r->out : "{}");
}

class GenerationSpeech : public Groups {
  protected:
    // Runs once for the suite, so that the engine and the recording are made once and shared. A
    // failed ASSERT leaves early with the pointers still null, which SetUp tests for.
    static void SetUpTestSuite() {
        auto e = testing_support::load_speech_engine();
        ASSERT_TRUE(e) << e.error().chain();
        // The shared pointer itself lives on the heap: TearDownTestSuite can then let go of the
        // engine at a set time instead of at the exit of the process.
        engine_ = new std::shared_ptr<const Engine>(*e);
        // The process id keeps two runs at the same time from using one path.
        const fs::path wav = fs::temp_directory_path() / fmt::format("gen_speech_{}.wav", getpid());
        auto recording =
            testing_support::espeak_recording("en+m3", testing_support::kRecordingTranscript, wav);
        ASSERT_TRUE(recording) << recording.error().chain();
        recording_ = new std::vector<float>(std::move(*recording));
    }
    // Deleting a null pointer does nothing, so this also holds after a set-up that stopped half
    // way.
    static void TearDownTestSuite() {
        delete recording_;
        delete engine_;
    }
    // Gives each test's own state the shared engine and a voice made from the recording, then
    // makes that voice the active one. Its name, "Ada", comes back as the artist tag and the
    // entry's voice name.
    void SetUp() override {
        ASSERT_TRUE(engine_ && recording_);
        state().engine_state.replace(EngineReady{*engine_});
        auto made = state().voices.create(**engine_, "Ada", *recording_,
                                          testing_support::kRecordingTranscript, "own");
        ASSERT_TRUE(made) << made.error().chain();
        state().settings.lock()->active_voice = made->meta.id;
    }
    // Waits for the generation's last event.
    void wait_done() {
        // The wait ends when "history-changed" is the latest event, so the tests find "gen-done"
        // right before it. Running out of the 120 s is a failure that does not stop the test, so
        // the callers check the number of events before they index them.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            const auto events = events_.events();
            if (!events.empty() && events.back().first == "history-changed") return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no history-changed";
    }
    static std::shared_ptr<const Engine>* engine_;
    static std::vector<float>* recording_;
};
std::shared_ptr<const Engine>* GenerationSpeech::engine_ = nullptr;
std::vector<float>* GenerationSpeech::recording_ = nullptr;

TEST_F(GenerationSpeech, ThreePiecesMakeOneTaggedM4aEntry) {
    const std::string args = nlohmann::json{{"text", kThreePieces}}.dump();
    // The answer "null" says that the generation was taken on, not that it is finished: its result
    // comes later as events. The second call has to come while the first still runs, so nothing
    // may wait between the two.
    EXPECT_EQ(ask("generate", args), ok("null"));
    EXPECT_EQ(ask("generate", args), err(mark("Already creating audio. Cancel it first.")));
    wait_done();
    const auto events = events_.events();
    // Keeps the indexing below within bounds. With 7 events, for example, `last` is 5: 0 to 2 are
    // the pieces, 3 and 4 the encoding, 5 is "gen-done" and 6 "history-changed".
    ASSERT_GE(events.size(), 7u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].first, "gen-progress");
        const auto p = nlohmann::json::parse(events[i].second);
        EXPECT_EQ(p["done"], i + 1);
        EXPECT_EQ(p["total"], 3);
        EXPECT_GT(p["audio_secs"].get<double>(), 0.0);
    }
    // Then the file is made through its stages: its share rises from none of it to all of it.
    const std::size_t last = events.size() - 2;
    // Everything between the third piece and "gen-done" must be encoding. The checker skips events
    // of other names, so a stray one would go unnoticed without this loop.
    for (std::size_t i = 3; i < last; ++i) ASSERT_EQ(events[i].first, "gen-encoding") << i;
    check_gen_encoding(events);
    const auto list = state().history.list();
    ASSERT_EQ(list.size(), 1u);
    const auto done = nlohmann::json::parse(events[last].second);
    EXPECT_EQ(events[last].first, "gen-done");
    EXPECT_EQ(done["history_id"], list[0].id);
    EXPECT_EQ(done["cancelled"], false);
    EXPECT_TRUE(done["error"].is_null());
    // The loop above has shown this event to be a "gen-encoding" one: the last of them must
    // already give the length that "gen-done" reports.
    EXPECT_EQ(nlohmann::json::parse(events[last - 1].second)["audio_secs"], done["audio_secs"]);
    EXPECT_EQ(events[last + 1], (std::pair<std::string, std::string>("history-changed", "null")));

    const auto tags = probe(state().history.audio_path(list[0].id).value());
    EXPECT_EQ(tags["streams"][0]["codec_name"], "aac");
    // The title is the first seven words of the text, not the whole of it.
    EXPECT_EQ(tags["format"]["tags"]["title"], "The first sentence of this text goes");
    EXPECT_EQ(tags["format"]["tags"]["artist"], "Ada");
    const double secs = std::stod(tags["format"]["duration"].get<std::string>());
    // AAC is coded in whole frames, so the duration in the file may differ a little from that of
    // the samples.
    EXPECT_NEAR(secs, done["audio_secs"].get<double>(), 0.2);
    EXPECT_EQ(list[0].voice_name, "Ada");
    EXPECT_EQ(list[0].source, "file");
}

TEST_F(GenerationSpeech, ACancelDuringSynthesisMakesNoFile) {
    // The generation's thread reports its first piece and waits there until the cancel has been
    // answered: however the machine schedules the two threads, the cancel comes while pieces are
    // still to be made. The thread goes on whatever becomes of the test.
    struct Gate {
        // Atomic, since the test's thread and the emitting thread both read and write them without
        // a lock.
        std::atomic<bool> reached = false, open = false;
    };
    // Shared with the callback, which stays in the fixture's sink after the test body has returned
    // and its locals are gone.
    auto gate = std::make_shared<Gate>();
    // Opens the gate on every way out of the test body, a failed ASSERT included. Otherwise the
    // emitting thread would spin for good and the fixture's destructor would wait in vain for its
    // worker.
    struct Opens {
        std::shared_ptr<Gate> gate;
        ~Opens() { gate->open = true; }
    } opens{gate};
    // Set before the call to "generate", so that the first piece cannot be reported unseen.
    events_.on_emit = [gate](std::string_view event) {
        // `exchange` returns false to the first "gen-progress" alone, which goes on to wait. Later
        // ones get true and pass at once.
        if (event != "gen-progress" || gate->reached.exchange(true)) return;
        while (!gate->open) std::this_thread::sleep_for(1ms);
    };
    EXPECT_EQ(ask("generate", nlohmann::json{{"text", kThreePieces}}.dump()), ok("null"));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!gate->reached && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gate->reached) << "no piece was reported";
    EXPECT_EQ(ask("cancel_generate"), ok("null"));
    gate->open = true;
    wait_done();
    const auto events = events_.events();
    // At least the reported piece, "gen-done" and "history-changed". More pieces may have been
    // reported before the cancel took hold, so "gen-done" is found from the end.
    ASSERT_GE(events.size(), 3u);
    const auto done = nlohmann::json::parse(events[events.size() - 2].second);
    EXPECT_EQ(done["cancelled"], true);
    // The first piece had been made, yet a cancelled generation reports no audio at all, and a
    // cancel is not an error.
    EXPECT_EQ(done["audio_secs"], 0.0);
    EXPECT_TRUE(done["history_id"].is_null());
    EXPECT_TRUE(done["error"].is_null());
    EXPECT_TRUE(state().history.list().empty());
}

TEST_F(GenerationSpeech, AnEmptyTextGivesTheErrorWithoutProgress) {
    // The call itself is still answered with "null": the refusal comes in the "gen-done" event.
    EXPECT_EQ(ask("generate", R"({"text":""})"), ok("null"));
    wait_done();
    const auto events = events_.events();
    // Exactly "gen-done" and "history-changed": no progress and no encoding. The second comes
    // although no entry was added, which is what lets wait_done() end here.
    ASSERT_EQ(events.size(), 2u);
    const auto done = nlohmann::json::parse(events[0].second);
    EXPECT_EQ(done["error"]["message"].get<std::string>(), mark("There's no text to read."));
    EXPECT_TRUE(done["history_id"].is_null());
    EXPECT_TRUE(state().history.list().empty());
}

}  // namespace
}  // namespace quenlo
