/*
 * Runs speech generation on a fake engine and checks the events it sends, the history entry it
 * leaves and the running flag. Most tests call ready(), queue fake takes, call generate with
 * held() and then run the stored work themselves, so the state before and after the work can be
 * examined without timing. The takes must be queued before the work runs. A run ends with
 * "gen-done" and then "history-changed" whether it succeeds, fails or is cancelled, which is why
 * several tests count events from the back.
 */
#include "apps/studio/src/commands/playback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/studio/src/commands/tests/gen_encoding_check.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {
namespace {

class Playback : public Groups {
  protected:
    // The fake library's state is shared by the whole process, so it is reset before takes are
    // queued. The voice goes straight into the cache under the id that ready() makes active.
    void SetUp() override {
        qt_fake_reset();
        auto v = std::make_shared<Voice>();
        v->talker = fake_engine()->name();
        v->ref_text = "A reference transcript.";
        v->spk_emb = {0.5f, 0.5f};
        v->num_codebooks = 16;
        v->ref_t = 1;
        v->codes.assign(16, 1);
        state().voice_cache.lock()->emplace("v1700000000-0001", v);
    }
    // Meets the two conditions generate checks before it starts: an engine that is ready and an
    // active voice that can be found.
    void ready() {
        state().engine_state.replace(EngineReady{fake_engine()});
        state().settings.lock()->active_voice = "v1700000000-0001";
    }
    // A starter that keeps the work until the test runs it.
    StartThread held() {
        // Returning an empty Status tells generate that the thread has started, although nothing
        // has run yet.
        return [this](std::function<void()> work) -> Status {
            held_.push_back(std::move(work));
            return {};
        };
    }
    // One item for each generation that got as far as its starter, in order. Items stay after they
    // have run, so the second generation of a test is held_[1].
    std::vector<std::function<void()>> held_;
};

// Each step removes one obstacle, which fixes the order of the checks: with both engine and voice
// lacking, the engine's message is the one shown. An active id that leads to no voice gets a
// message of its own, with the cause on a second line.
TEST_F(Playback, GenerateChecksTheEngineAndTheVoiceFirst) {
    EXPECT_EQ(ask("generate", R"({"text":"Hello."})"),
              err(mark("Still getting ready, one moment.")));
    state().engine_state.replace(EngineReady{fake_engine()});
    EXPECT_EQ(ask("generate", R"({"text":"Hello."})"), err(mark("Set up a voice first.")));
    state().settings.lock()->active_voice = "v1700000000-0404";
    EXPECT_EQ(ask("generate", R"({"text":"Hello."})"),
              err(mark("That voice isn't there any more.") + "\n" +
                  mark("The file or folder isn't there.")));
    // A refusal at this point is told by the reply alone. It sends no events, unlike a failure
    // inside the work, which ends with "gen-done".
    EXPECT_FALSE(state().generation.lock()->running);
    EXPECT_EQ(events_.count(), 0u);
}

TEST_F(Playback, OneGenerationAtATimeAndAThreadThatCannotStart) {
    ready();
    ASSERT_TRUE(generate(env_.app, "Hello.", held()));
    // The flag is set by generate itself, before the work runs, so a second call is refused even
    // while the first is still waiting to start.
    EXPECT_TRUE(state().generation.lock()->running);
    auto second = generate(env_.app, "Again.", held());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(), mark("Already creating audio. Cancel it first."));
    // The refused call never reached its starter.
    EXPECT_EQ(held_.size(), 1u);

    // A cancel before synthesis: cancelled, no file, history-changed all the same.
    const qt_fake_chunk chunk{24000, 0.1f};
    // A good take is queued all the same, so a run that ignored the cancel would have audio to
    // store and would fail the checks below.
    qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 1);
    EXPECT_EQ(ask("cancel_generate"), ok("null"));
    held_[0]();
    EXPECT_FALSE(state().generation.lock()->running);
    const auto events = events_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "gen-done");
    EXPECT_NE(events[0].second.find(R"("history_id":null,"audio_secs":0.0,)"), std::string::npos)
        << events[0].second;
    EXPECT_NE(events[0].second.find(R"("cancelled":true,"error":null})"), std::string::npos)
        << events[0].second;
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>("history-changed", "null")));
    EXPECT_TRUE(state().history.list().empty());

    // The cancel of the finished generation does not reach the next one.
    EXPECT_EQ(ask("cancel_generate"), ok("null"));
    ASSERT_TRUE(generate(env_.app, "Hello.", held()));
    // The cancel above came while nothing was running, and each generation must begin with its
    // flag down.
    EXPECT_FALSE(state().generation.lock()->cancel->load());
    // Clears whatever the cancelled run left in the queue, so the next run has exactly one take.
    qt_fake_reset();
    qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 1);
    held_[1]();
    // Its piece, the file's making through its stages from none of it to all of it, its end.
    const auto next = events_.events();
    // Two events from the cancelled run, then at least a "gen-progress", one "gen-encoding",
    // "gen-done" and "history-changed".
    ASSERT_GE(next.size(), 6u);
    EXPECT_EQ(next[2].first, "gen-progress");
    // Leaves out the cancelled run's two events, so the check sees one generation only.
    const std::vector<std::pair<std::string, std::string>> made(next.begin() + 2, next.end());
    check_gen_encoding(made);
    for (std::size_t i = 3; i + 2 < next.size(); ++i) EXPECT_EQ(next[i].first, "gen-encoding");
    const auto& finished = next[next.size() - 2];
    EXPECT_EQ(finished.first, "gen-done");
    EXPECT_NE(finished.second.find(R"("cancelled":false,"error":null})"), std::string::npos);
    ASSERT_EQ(state().history.list().size(), 1u);

    // When the starter fails, its error comes back unchanged and the running flag must be lowered
    // again. Otherwise every later generation would be refused as a second one.
    auto failing = generate(env_.app, "Hello.", [](std::function<void()>) -> Status {
        return fail("Resource temporarily unavailable");
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().chain(), "Resource temporarily unavailable");
    EXPECT_FALSE(state().generation.lock()->running);
}

TEST_F(Playback, StoredAsAFileEntryWithoutVoiceId) {
    ready();
    const qt_fake_chunk chunk{24000, 0.1f};
    qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 1);
    ASSERT_TRUE(generate(env_.app, "A short text.", held()));
    held_[0]();
    const auto list = state().history.list();
    ASSERT_EQ(list.size(), 1u);
    const Entry& e = list[0];
    EXPECT_EQ(e.source, "file");
    EXPECT_EQ(e.voice_id, "");
    EXPECT_EQ(e.label, "");
    EXPECT_FALSE(e.conversation);
    EXPECT_EQ(e.text, "A short text.");
    EXPECT_EQ(e.duration_secs, 1.0f);  // the samples over 24,000
    EXPECT_TRUE(e.file_name.ends_with(".m4a")) << e.file_name;
    const auto events = events_.events();
    ASSERT_GE(events.size(), 9u);
    EXPECT_EQ(events[0].first, "gen-progress");
    EXPECT_EQ(events[0].second, R"({"done":1,"total":1,"audio_secs":1.0})");
    // After the last piece the file's making is shown: from none of it to all of it.
    check_gen_encoding(events);
    // The last "gen-encoding" stands before the two closing events: with 9 events it is at index
    // 6, "gen-done" at 7 and "history-changed" at 8.
    const std::size_t last = events.size() - 3;
    EXPECT_EQ(events[1],
              (std::pair<std::string, std::string>(
                  "gen-encoding", R"({"stage":"stretch","share":0.0,"audio_secs":1.0})")));
    EXPECT_EQ(events[last],
              (std::pair<std::string, std::string>(
                  "gen-encoding", R"({"stage":"encode","share":1.0,"audio_secs":1.0})")));
    EXPECT_EQ(events[last + 1].first, "gen-done");
    // Only the beginning is compared, because the elapsed time differs from run to run.
    EXPECT_TRUE(events[last + 1].second.starts_with(
        fmt::format(R"({{"history_id":"{}","audio_secs":1.0,"elapsed_secs":)", e.id)))
        << events[last + 1].second;
    EXPECT_EQ(events[last + 2].first, "history-changed");
}

// A minute of speech read faster: after the last piece the bar moves through stretching, marking
// and encoding alike, in small steps, and never waits for a whole stage.
TEST_F(Playback, TheFilesMakingMovesThroughEveryStageInSmallSteps) {
    ready();
    state().settings.lock()->speed = 1.5f;
    // Three pieces of twenty seconds each.
    const std::vector<qt_fake_chunk> twenty(20, qt_fake_chunk{24000, 0.1f});
    qt_fake_push_takes(twenty.data(), static_cast<std::int32_t>(twenty.size()), QT_OK, nullptr, 3);
    // The trailing space keeps the sentences apart when they are joined. The text must split into
    // exactly three pieces to match the three takes queued above.
    const std::string sentence =
        "This sentence goes on for long enough that it is a piece of its own, with many words "
        "after the first ones and then a few more words to end it. ";
    ASSERT_TRUE(generate(env_.app, sentence + sentence + sentence, held()));
    held_[0]();
    const auto events = events_.events();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events[0].first, "gen-progress");
    const EncodingSeen seen = check_gen_encoding(events);
    // A stage that reported only its start and its end would fall short of ten.
    for (const char* stage : {"stretch", "mark", "encode"})
        EXPECT_GE(seen.by_stage.at(stage), 10) << stage;
    EXPECT_LE(seen.largest_step, 0.05);
    ASSERT_EQ(state().history.list().size(), 1u);
    // Three takes of 20 seconds make 60, and at speed 1.5 that leaves 60 / 1.5 = 40 seconds. The
    // stored duration is therefore that of the stretched audio.
    EXPECT_NEAR(state().history.list()[0].duration_secs, 40.0, 0.5);
}

TEST_F(Playback, AScriptIsNamedAfterItsCastAndIsNoLongerRunningWhenDone) {
    ready();
    script_voice_ref();
    for (std::string_view name : {"Ann", "Bo"}) {
        auto made = state().voices.create(*fake_engine(), name, std::vector<float>(2400, 0.1f),
                                          "Words.", "own");
        ASSERT_TRUE(made) << made.error().chain();
    }
    // Optional, so that a "gen-done" that never came is told apart from false: an empty optional
    // does not equal false.
    std::optional<bool> running_at_done;
    // Runs while the event is being sent and takes the generation lock, so the work must have
    // released that lock and lowered the flag before it sends "gen-done".
    events_.on_emit = [&](std::string_view event) {
        if (event == "gen-done") running_at_done = state().generation.lock()->running;
    };
    const qt_fake_chunk chunk{2400, 0.1f};
    // One take for each of the three script lines.
    qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 3);
    ASSERT_TRUE(generate(env_.app, "Ann: One line.\nBo: Another line.\nAnn: A last line.", held()));
    held_[0]();
    // Whoever hears "gen-done" may start the next generation at once.
    EXPECT_EQ(running_at_done, false);
    const auto list = state().history.list();
    ASSERT_EQ(list.size(), 1u);
    // Ann speaks twice but is named once, and the names stand in the order of their first lines.
    EXPECT_EQ(list[0].voice_name, "Ann, Bo");
}

TEST_F(Playback, EmptyTextEndsWithTheErrorAndNoProgress) {
    ready();
    // The command still answers ok: empty text is found by the work, not by the call, so the error
    // arrives in "gen-done". This test does not hold the work back, hence the wait for both
    // events.
    EXPECT_EQ(ask("generate", R"({"text":"  "})"), ok("null"));
    ASSERT_TRUE(events_.wait_for(2));
    const auto events = events_.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "gen-done");
    EXPECT_NE(events[0].second.find("There's no text to read."), std::string::npos)
        << events[0].second;
    EXPECT_NE(events[0].second.find(R"("cancelled":false)"), std::string::npos);
    EXPECT_EQ(events[1].first, "history-changed");
    EXPECT_FALSE(state().generation.lock()->running);
}

// A failure in the speech library shows the user our own words, never the library's.
TEST_F(Playback, ALibraryFailureShowsOurOwnWords) {
    ready();
    const qt_fake_chunk chunk{2400, 0.1f};
    // Four failing takes for one short piece, so that further attempts at it would fail as well.
    qt_fake_push_takes(&chunk, 1, QT_ERR_SYNTHESIS, "GetElementType is not implemented", 4);
    ASSERT_TRUE(generate(env_.app, "Hello there.", held()));
    held_[0]();
    const auto events = events_.events();
    ASSERT_FALSE(events.empty());
    const auto& done = events[events.size() - 2];
    ASSERT_EQ(done.first, "gen-done");
    // The empty causes list is part of the match, so the library's message may not be passed on as
    // a cause either.
    EXPECT_NE(done.second.find(fmt::format(R"("error":{{"message":"{}","causes":[],)",
                                           mark("Couldn't make the audio"))),
              std::string::npos)
        << done.second;
    EXPECT_EQ(done.second.find("GetElementType"), std::string::npos) << done.second;
    EXPECT_EQ(done.second.find("synthesis failed"), std::string::npos) << done.second;
    EXPECT_TRUE(state().history.list().empty());
}

TEST_F(Playback, StopAndPauseWithoutAPlayerDoNothing) {
    EXPECT_EQ(ask("stop_listening"), ok("null"));
    EXPECT_EQ(ask("pause_listening", R"({"paused":true})"), ok("null"));
    EXPECT_EQ(ask("pause_listening", R"({"paused":false})"), ok("null"));
    // Neither command may create a player just to stop or pause it.
    EXPECT_FALSE(state().player.lock()->has_value());
}

}  // namespace
}  // namespace quenlo
