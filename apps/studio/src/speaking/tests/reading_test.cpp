// Reading aloud through the real player on the test audio device, over the scripted speech
// library: pieces from a UTF-16 position, ids, history metas, cast scripts, the engine gate and a
// new player in place of one whose worker has ended.
#include "apps/studio/src/speaking/reading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "apps/studio/src/state/history_writer.h"
#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "apps/studio/src/testing/speaking_fixture.h"
#include "platform/audio/test_device.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Five sentences of about 150 bytes, each a piece of its own; "é" and "😀" make UTF-16 offsets
// differ from byte offsets.
const std::vector<std::string> kSentences = {
    "Alpha é opens the reading with a sentence that goes on and on, so that the chunker keeps it "
    "apart from the next one and gives it a piece.",
    "Bravo 😀 follows with another long sentence that fills most of a piece by itself, with words "
    "and more words and yet more words here.",
    "Charlie comes third with a sentence just as long as the others, made of plain words that the "
    "engine reads out one after the other here.",
    "Delta is the fourth sentence and it also runs long enough to need a piece of its own, which "
    "is what this reading test counts on below.",
    "Echo closes the text with the fifth long sentence of the reading, once more long enough to "
    "stand alone as one piece of the whole text.",
};
std::string joined() {
    std::string out;
    for (const auto& s : kSentences) out += (out.empty() ? "" : " ") + s;
    return out;
}

class Reading : public SpeakingTest {
  protected:
    Reading() : SpeakingTest("reading") {}
    void SetUp() override {
        SpeakingTest::SetUp();
        device = audio::TestDevice::create(50);
        state().player_options.open_output = device->opener();
        voice = make_voice("Ada", 1);
        set_active(voice.id);
    }
    // Waits for the player to finish what it speaks; the job's report, if it gave one.
    std::optional<ReadReport> finished() {
        RecvStatus status;
        auto report = app_.reports().recv_for(10s, &status);
        EXPECT_EQ(status, RecvStatus::kValue) << "no job ended";
        return report ? std::move(*report) : std::nullopt;
    }
    std::shared_ptr<audio::TestDevice> device;
    VoiceMeta voice;
};

TEST_F(Reading, ListenPlaysFromThePieceThatHoldsFromWithFreshIds) {
    const std::string text = joined();
    const Pieces pieces = make_pieces(state(), text, loose_voice(9), true);
    ASSERT_EQ(pieces.pieces.size(), 5u);
    const auto spans = piece_spans_utf16(pieces.pieces, text);
    const struct {
        std::optional<std::uint64_t> from;
        std::uint64_t first;
    } cases[] = {
        {std::nullopt, 0},
        {spans[3].first + 1, 3},
        {spans[3].second - 1, 3},
        {spans[3].second, 4},
        {spans[4].second, 0},
        {spans[4].second + 100, 0},
        {0, 0},
    };
    std::uint64_t last_id = state().reading_ids.load();
    for (const auto& c : cases) {
        qt_fake_reset();
        script_takes(5, 2400);
        auto result = start_reading(state(), text, c.from, std::nullopt, mark);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(result->first, c.first) << c.from.value_or(999);
        EXPECT_EQ(result->spans, spans);
        EXPECT_EQ(result->id, last_id + 1);
        last_id = result->id;
        EXPECT_FALSE(finished());  // no record: no meta, so an empty report
        // The player's piece i is spans[first + i]: the library spoke pieces first.. in order.
        const auto texts = spoken_texts();
        ASSERT_EQ(texts.size(), 5 - c.first);
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i], pieces.pieces[c.first + i].text) << i;
    }
}

// The chunker packs the end of one chapter with the start of the next; a reading from the next
// chapter's first character starts there, and the spans still cover the text before it.
TEST_F(Reading, ListenFromAChapterInsideAPackedPieceStartsAtTheChapter) {
    const std::string text = "The boats came home.\n\nThe Storm\n\nThe wind rose over the wall.";
    ASSERT_EQ(make_pieces(state(), text, loose_voice(9), true).pieces.size(), 1u);
    const std::uint64_t from = text.find("The Storm");
    script_takes(5, 2400);
    auto result = start_reading(state(), text, from, std::nullopt, mark);
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_LT(result->first, result->spans.size());
    EXPECT_EQ(result->spans[result->first].first, from);
    EXPECT_EQ(result->spans.front().first, 0u);
    EXPECT_FALSE(finished());
    const auto texts = spoken_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "The Storm The wind rose over the wall.");
}

TEST_F(Reading, ListenWithRecordLeavesAHistoryEntryOfTheTextHeard) {
    const std::string text = joined();
    const auto spans =
        piece_spans_utf16(make_pieces(state(), text, loose_voice(9), true).pieces, text);
    // The history keeps readings heard for over 1 s, so this one plays in real time.
    device = audio::TestDevice::create(1);
    state().player_options.open_output = device->opener();
    script_takes(2, 14400);  // two pieces of 0.6 s
    auto result = start_reading(state(), text, spans[3].first + 5, true, mark);
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_EQ(result->first, 3u);
    auto report = finished();
    ASSERT_TRUE(report);
    const std::string heard = kSentences[3] + " " + kSentences[4];
    EXPECT_EQ(report->meta, R"({"source":"read","label":"read","voice":"Ada","voice_id":")" +
                                voice.id + R"(","conversation":false,"text":")" + heard + "\"}");
    RecordingSink events;
    EXPECT_TRUE(write_history_report(*report, state().history, 1.0f, events));
    auto entries = state().history.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, heard);
    EXPECT_EQ(entries[0].voice_id, voice.id);
    EXPECT_EQ(entries[0].label, "read");
    EXPECT_GT(entries[0].duration_secs, 1.0f);
}

TEST_F(Reading, AnEmptyListenStillTakesAnIdAndReplacesWhatPlays) {
    state().player_options.open_output = [d = device = audio::TestDevice::create(0)] {
        return d->opener()();
    };
    script_takes(5, 24000);
    auto long_one = start_reading(state(), joined(), std::nullopt, true, mark);
    ASSERT_TRUE(long_one) << long_one.error().chain();
    ASSERT_TRUE(eventually([&] { return player_is_speaking(state()); }))
        << device->opens() << " " << qt_fake_synth_count();
    auto empty = start_reading(state(), "", std::uint64_t{5}, true, mark);
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_EQ(empty->id, long_one->id + 1);
    EXPECT_TRUE(empty->spans.empty());
    EXPECT_EQ(empty->first, 0u);
    // The long reading is cut off unheard, and the empty one ends at once.
    EXPECT_TRUE(eventually([&] { return !player_is_speaking(state()); }));
    ASSERT_FALSE(device->sinks().empty());
    EXPECT_TRUE(device->sinks()[0].stopped || device->sinks()[0].destroyed);
    RecvStatus status = RecvStatus::kValue;
    while (status == RecvStatus::kValue) {
        auto report = app_.reports().recv_for(200ms, &status);
        if (report && *report) {
            EXPECT_FALSE((*report)->completed && (*report)->secs > 0);
        }
    }
}

TEST_F(Reading, TheSmallPlayerOperationsDoNothingWithoutAPlayer) {
    stop_reading(state());
    EXPECT_FALSE(player_status(state()));
    EXPECT_FALSE(player_is_speaking(state()));
    EXPECT_FALSE(state().player.lock()->has_value());
    EXPECT_EQ(device->opens(), 0);
}

TEST_F(Reading, MessagesBeforeAnythingIsSent) {
    state().settings.lock()->active_voice.reset();
    EXPECT_EQ(start_reading(state(), "Hi", std::nullopt, std::nullopt, mark),
              std::unexpected(Error(mark("Set up a voice first."))));
    EXPECT_EQ(state().reading_ids.load(), 0u);  // no id used up
    EXPECT_EQ(speak_text(state(), "Hi", std::nullopt, std::nullopt, mark),
              std::unexpected(Error(mark("Set up a voice first."))));

    // The voice is cached, so only the player's start looks at the engine.
    set_active(voice.id);
    ASSERT_TRUE(voice_for_id(state(), voice.id, mark));
    state().engine_state.replace(EngineDownloading{1, 4});
    const std::string downloading =
        mark("Still downloading the voice model (25%). It's needed once.");
    EXPECT_EQ(speak_text(state(), "Hi", voice.id, std::nullopt, mark),
              std::unexpected(Error(downloading)));
    EXPECT_EQ(start_reading(state(), "Hi", std::nullopt, std::nullopt, mark),
              std::unexpected(Error(downloading)));
    EXPECT_EQ(state().reading_ids.load(), 1u);  // used up while getting the player
    EXPECT_FALSE(state().player.lock()->has_value());

    // Once a player exists the engine state is not looked at again.
    state().engine_state.replace(EngineReady{fake_engine()});
    script_takes(2, 2400);
    ASSERT_TRUE(speak_text(state(), "Hello there, this is a try of the voice.", voice.id,
                           std::nullopt, mark));
    EXPECT_FALSE(finished());
    state().engine_state.replace(EngineDownloading{1, 4});
    EXPECT_TRUE(
        speak_text(state(), "Hello again, this is one more try.", voice.id, std::nullopt, mark));
    EXPECT_FALSE(finished());
    EXPECT_EQ(device->opens(), 1);
}

TEST_F(Reading, SpeakTextCastsAScriptOnlyWithoutAVoiceId) {
    const VoiceMeta bob = make_voice("Bob", 2);
    const std::string script =
        "Ada: Good morning to you, how did you sleep?\nBob: Very well, thank you for asking.\n"
        "Ada: That is good to hear, my friend.\n";
    script_takes(3, 2400);
    ASSERT_TRUE(speak_text(state(), script, std::nullopt, "selection", mark));
    auto report = finished();
    ASSERT_TRUE(report);
    EXPECT_EQ(call_voices(), (std::vector<float>{1, 2, 1}));
    EXPECT_EQ(report->meta,
              R"({"source":"read","label":"selection","voice":"Ada, Bob","voice_id":")" + voice.id +
                  R"(","conversation":true,"text":")" +
                  "Ada: Good morning to you, how did you sleep?\\nBob: Very well, "
                  "thank you for asking.\\nAda: That is good to hear, my friend.\\n" +
                  "\"}");

    // With a voice id the script is read as it stands, in that voice, as one job of id 0.
    qt_fake_reset();
    script_takes(3, 2400);
    state().settings.lock()->pronunciations = {{"morning", "evening"}};
    ASSERT_TRUE(speak_text(state(), script, bob.id, std::nullopt, mark));
    ASSERT_TRUE(eventually([&] {
        auto s = player_status(state());
        return s && s->started;
    }));
    EXPECT_EQ(player_status(state())->id, 0u);
    EXPECT_FALSE(finished());
    for (float v : call_voices()) EXPECT_EQ(v, 2);
    ASSERT_FALSE(spoken_texts().empty());
    EXPECT_NE(spoken_texts()[0].find("Ada: Good evening"), std::string::npos) << spoken_texts()[0];
}

TEST_F(Reading, APlayerWhoseWorkerEndedIsReplacedOrItsStartFailureAnswered) {
    script_takes(1, 2400);
    ASSERT_TRUE(speak_text(state(), "The first try of the voice, long enough.", voice.id,
                           std::nullopt, mark));
    EXPECT_FALSE(finished());
    state().player.lock()->value().send({PlayerCommand::Shutdown{}});
    ASSERT_TRUE(eventually([&] { return !state().player.lock()->value().stop(); }));

    script_takes(1, 4800);
    const std::size_t before = device->heard().size();
    ASSERT_TRUE(speak_text(state(), "The second try of the voice, long enough.", voice.id,
                           std::nullopt, mark));
    EXPECT_FALSE(finished());
    EXPECT_EQ(device->opens(), 2);
    EXPECT_GE(device->heard().size(), before + 4800);

    // The output cannot open for the next new player: its message and causes, never success.
    state().player.lock()->value().send({PlayerCommand::Shutdown{}});
    ASSERT_TRUE(eventually([&] { return !state().player.lock()->value().stop(); }));
    device->set_missing(true);
    auto refused = speak_text(state(), "A third try.", voice.id, std::nullopt, mark);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no audio output device");
    EXPECT_FALSE(state().player.lock()->has_value());
    device->set_missing(false);
    script_takes(1, 2400);
    auto again = start_reading(state(), "A fourth try of the voice, long enough.", std::nullopt,
                               std::nullopt, mark);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_FALSE(finished());
    EXPECT_EQ(device->opens(), 3);
}

}  // namespace
}  // namespace quenlo
