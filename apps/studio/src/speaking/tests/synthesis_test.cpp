// One-shot synthesis over the scripted speech library: sample counts with the pauses, progress,
// cancelling, failures, and the 16-bit conversion.
#include "apps/studio/src/speaking/synthesis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "apps/studio/src/testing/speaking_fixture.h"

namespace quenlo {
namespace {

// Sentences of at least 30 characters, so each piece is one library call.
const std::string kOne = "This is the first sentence of the text.";
const std::string kTwo = "Here comes the second sentence, a bit longer.";
// The tests script exactly n takes for sentences(n), so the wording has to keep each sentence a
// piece of its own. Merged or split sentences would change the number of library calls and of
// pauses.
std::string sentences(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Each sentence near 150 bytes: the chunker keeps one per piece.
        out += "Sentence number " + std::to_string(i) +
               " goes on for a while so that it fills a "
               "piece of its own, with words and more words and yet more words until full. ";
    }
    return out;
}

// One progress report as the callback received it. `secs` is the length of the audio as heard at
// the reading speed, not the length the library produced.
struct Call {
    std::uint64_t done, total;
    float secs;
};

// Runs a synthesis with a loose voice numbered 9 and records each progress report. `run` empties
// `calls` at the start but leaves `cancel` alone, so a test that raises the flag has to lower it
// before it synthesizes again.
class Synthesis : public SpeakingTest {
  protected:
    Synthesis() : SpeakingTest("synthesis") {}
    // The answer has two layers: the outer one is false for an error, the inner one is empty when
    // the run was cancelled. This is why the tests check `made` and then `*made`.
    SynthesisResult run(std::string_view text, bool conversations = true,
                        std::function<void(const Call&)> on_progress = {}) {
        calls.clear();
        return synthesize_text(
            state(), text, loose_voice(9), conversations, cancel,
            [&](std::uint64_t done, std::uint64_t total, float secs) {
                calls.push_back({done, total, secs});
                // Called after the report is stored and while the synthesis is still under way, so
                // a test can raise `cancel` from here at a chosen piece.
                if (on_progress) on_progress(calls.back());
            },
            mark);
    }
    std::atomic<bool> cancel{false};
    std::vector<Call> calls;
};

TEST_F(Synthesis, PiecesOfOneVoiceAreJoinedWithShortPauses) {
    const struct {
        int pieces;
        // Pauses stand between pieces only, so one piece gives its bare 4800 samples. Three pieces
        // give 14400 samples of speech and two pauses of 2880, 20160 in all.
        std::size_t expected;
    } cases[] = {{1, 4800}, {3, 3 * 4800 + 2 * 2880}};
    for (const auto& c : cases) {
        // Puts the library's call count back to zero. Without it the second case would count 4
        // calls, not 3.
        qt_fake_reset();
        script_takes(c.pieces, 4800);
        const std::string text = c.pieces == 1 ? kOne : sentences(c.pieces);
        auto made = run(text);
        ASSERT_TRUE(made) << made.error().chain();
        ASSERT_TRUE(*made);
        EXPECT_EQ((*made)->size(), c.expected) << c.pieces << " pieces";
        EXPECT_EQ(qt_fake_synth_count(), c.pieces);
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.pieces));
        // The last report has `done` equal to `total`, so a progress bar ends full.
        EXPECT_EQ(calls.back().done, static_cast<std::uint64_t>(c.pieces));
        EXPECT_EQ(calls.back().total, static_cast<std::uint64_t>(c.pieces));
    }
}

// The pause depends on the voices on both sides of it: 8400 samples where the voice changes, 2880
// where it stays the same, even if the speaker's label changes.
TEST_F(Synthesis, AChangeOfSpeakerGivesTheLongPauseAndOneVoiceForTwoSpeakersTheShortOne) {
    const VoiceMeta alice = make_voice("Alice", 1);
    const VoiceMeta bob = make_voice("Bob", 2);
    const std::string script = "Alice: " + kOne + "\nBob: " + kTwo + "\nAlice: " + kOne + "\n";
    script_takes(3, 2400);
    auto made = run(script);
    ASSERT_TRUE(made) << made.error().chain();
    ASSERT_TRUE(*made);
    // 7200 samples of speech and two long pauses of 8400 make 24000.
    EXPECT_EQ((*made)->size(), 3u * 2400 + 2 * 8400);
    // The number given to make_voice comes back as the voice of each call, so this shows who spoke
    // each piece. The third piece returns to Alice's voice.
    EXPECT_EQ(call_voices(), (std::vector<float>{1, 2, 1}));
    // The "Bob: " label picks the voice and is not spoken.
    EXPECT_EQ(spoken_texts()[1], kTwo);

    // Two speakers cast to one id share the cached reference.
    state().settings.lock()->cast = {{"alice", bob.id}, {"bob", bob.id}};
    qt_fake_reset();
    script_takes(3, 2400);
    made = run(script);
    ASSERT_TRUE(made && *made);
    // Alice's label now leads to Bob's voice, so no voice change is left: 7200 samples and two
    // short pauses make 12960.
    EXPECT_EQ((*made)->size(), 3u * 2400 + 2 * 2880);
    EXPECT_EQ(call_voices(), (std::vector<float>{2, 2, 2}));

    // Not allowed to cast: the labels are read out in the default voice.
    qt_fake_reset();
    script_takes(3, 2400);
    made = run(script, false);
    ASSERT_TRUE(made && *made);
    // 9 is the number `run` gives the default voice. Alice and Bob exist in the library, yet
    // neither is used.
    for (float v : call_voices()) EXPECT_EQ(v, 9);
    (void)alice;
}

TEST_F(Synthesis, ProgressCountsTheAudioAtTheReadingSpeed) {
    state().settings.lock()->speed = 2.0f;
    script_takes(1, 48000);
    auto made = run(kOne);
    ASSERT_TRUE(made && *made);
    ASSERT_EQ(calls.size(), 1u);
    // 48000 samples are 2 seconds at 24000 samples a second, and speed 2.0 halves them to 1
    // second.
    EXPECT_EQ(calls[0].secs, 1.0f);
    // Stretched to half the length, give or take the stretcher's frame.
    EXPECT_NEAR(static_cast<double>((*made)->size()), 24000.0, 600.0);
}

// The flag goes up inside the report of piece 2. The third library call is still made, but its
// piece is neither reported nor returned.
TEST_F(Synthesis, CancelDuringAPieceStopsWithoutItsProgress) {
    script_takes(4, 2400);
    auto made = run(sentences(4), true, [&](const Call& c) {
        if (c.done == 2) cancel = true;  // raised before piece 3 starts
    });
    ASSERT_TRUE(made) << made.error().chain();
    // Cancelling is no error: the outer result holds, and only the inner value is empty.
    EXPECT_FALSE(*made);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].done, 2u);
    // Three calls for two reports: the third piece was begun and given up, and the fourth scripted
    // take is never asked for.
    EXPECT_EQ(qt_fake_synth_count(), 3);
}

TEST_F(Synthesis, FailuresAndNoTextAreErrors) {
    auto empty = run("  \n ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), mark("There's no text to read."));
    // Text of blanks only is refused before the library is called.
    EXPECT_EQ(qt_fake_synth_count(), 0);

    // With the engine not ready, the answer is its readiness message, again without a library
    // call.
    state().engine_state.replace(EngineLoading{});
    auto loading = run(kOne);
    ASSERT_FALSE(loading);
    EXPECT_EQ(loading.error().message(), mark("Still getting ready, one moment."));
    EXPECT_EQ(qt_fake_synth_count(), 0);

    // The last case has to reach the library, so the engine is made ready again.
    state().engine_state.replace(EngineReady{fake_engine()});
    const qt_fake_chunk chunk{2400, 0.1f};
    qt_fake_push_take(&chunk, 1, QT_OK, nullptr);
    // The second take fails after a good first one, which shows that one bad piece fails the whole
    // text and the audio already made is not returned.
    qt_fake_push_take(&chunk, 1, QT_ERR_SYNTHESIS, "broken piece");
    auto failed = run(sentences(3));
    ASSERT_FALSE(failed);
    // Looked for anywhere in the chain, since other messages may stand around the library's own.
    EXPECT_NE(failed.error().chain().find("broken piece"), std::string::npos)
        << failed.error().chain();
    // Only the first piece was finished, so only it was reported.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Synthesis, TheBufferIsWatermarked) {
    script_takes(1, 24000);
    auto made = run(kOne);
    ASSERT_TRUE(made && *made);
    // The mark alters sample values but not their number.
    ASSERT_EQ((*made)->size(), 24000u);
    // The square wave of level 0.1 comes back changed by the mark, but close to it.
    std::size_t changed = 0;
    // Each comparison adds 0 or 1, so this counts the samples whose size moved more than 1e-6 away
    // from 0.1.
    for (float s : **made) changed += std::fabs(std::fabs(s) - 0.1f) > 1e-6f;
    EXPECT_GT(changed, 0u);
}

// The streamed speech is the buffer's, run by run, at every reading speed (the stretched speech's
// cut to its length included) and over pieces of several voices; the pieces' progress is the same.
TEST_F(Synthesis, StreamedSpeechIsTheBufferRunByRun) {
    const VoiceMeta alice = make_voice("Alice", 1);
    const VoiceMeta bob = make_voice("Bob", 2);
    const std::string script = "Alice: " + kOne + "\nBob: " + kTwo + "\nAlice: " + kOne + "\n";
    const struct {
        float speed;
        std::string text;
        int pieces;
        // Samples in each scripted take. Uneven numbers such as 30'011 keep the piece ends away
        // from round block limits.
        int samples;
    } cases[] = {
        {1.0f, kOne, 1, 100},
        {1.0f, sentences(3), 3, 30'011},
        {0.8f, sentences(3), 3, 17'999},
        {1.35f, sentences(4), 4, 25'000},
        {2.5f, kOne, 1, 50'000},
        {0.5f, script, 3, 9'001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", " << c.pieces << " pieces");
        state().settings.lock()->speed = c.speed;
        script_takes(c.pieces, c.samples);
        auto whole = run(c.text);
        ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().chain());
        // `calls` is emptied before the streamed run, so the first run's reports are kept here for
        // comparison.
        const std::vector<Call> whole_calls = calls;

        // The first run used up its takes, so the same ones are scripted again.
        script_takes(c.pieces, c.samples);
        calls.clear();
        std::vector<float> streamed;
        std::size_t runs = 0;
        auto done = stream_text(
            state(), c.text, loose_voice(9), true, cancel,
            [&](std::uint64_t d, std::uint64_t t, float secs) {
                calls.push_back({d, t, secs});
            },
            mark,
            [&](std::span<const float> run) {
                ++runs;
                streamed.insert(streamed.end(), run.begin(), run.end());
            });
        ASSERT_TRUE(done && *done) << (done ? "" : done.error().chain());
        // Has to stop the test on a mismatch, as memcmp below reads this many samples from both
        // buffers.
        ASSERT_EQ(streamed.size(), (*whole)->size());
        // Compared bit for bit, so even a rounding difference between the two paths fails.
        EXPECT_EQ(std::memcmp(streamed.data(), (*whole)->data(), streamed.size() * sizeof(float)),
                  0);
        // Three takes of 30'011 samples and two pauses make 95'793 samples at speed 1.0, which
        // asks for at least 7 runs. Speech handed over in one go would fail here.
        EXPECT_GE(runs, streamed.size() / 12'000);  // handed on block by block
        ASSERT_EQ(calls.size(), whole_calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].secs, whole_calls[i].secs);
    }
    (void)alice;
    (void)bob;
}

// The streamed speech stops and fails as the buffer does.
TEST_F(Synthesis, StreamedSpeechStopsAndFailsAsTheBufferDoes) {
    // Throws the samples away, as only the outcome matters here. `on_piece` gets the number of
    // finished pieces.
    auto stream = [&](std::string_view text, std::function<void(std::uint64_t)> on_piece = {}) {
        return stream_text(
            state(), text, loose_voice(9), true, cancel,
            [&](std::uint64_t d, std::uint64_t, float) {
                if (on_piece) on_piece(d);
            },
            mark, [](std::span<const float>) {});
    };
    script_takes(4, 2400);
    // Assigned at each piece: false after the first, true after the second.
    auto stopped = stream(sentences(4), [&](std::uint64_t d) { cancel = d == 2; });
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(qt_fake_synth_count(), 3);
    // `stream` shares the fixture's flag, so it is lowered before the next cases.
    cancel = false;

    auto empty = stream("  \n ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), mark("There's no text to read."));

    const qt_fake_chunk chunk{2400, 0.1f};
    qt_fake_push_take(&chunk, 1, QT_OK, nullptr);
    qt_fake_push_take(&chunk, 1, QT_ERR_SYNTHESIS, "broken piece");
    auto failed = stream(sentences(3));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().chain().find("broken piece"), std::string::npos)
        << failed.error().chain();
}

// Samples are limited to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, and -1.5 becomes -1 and so -32767. NaN becomes silence.
TEST(Pcm16Bytes, ClampsScalesAndTruncates) {
    const float samples[] = {0.5f, -1.5f, 1.0f, NAN, -0.5f, 0.0f};
    const std::string bytes = pcm16_bytes(samples);
    ASSERT_EQ(bytes.size(), 12u);
    std::vector<std::int16_t> values;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Read as unsigned: 16383 has the low byte 0xFF, which a signed char would widen to -1 and
        // so overwrite the high byte in the `|` below.
        auto lo = static_cast<unsigned char>(bytes[i]);
        auto hi = static_cast<unsigned char>(bytes[i + 1]);
        // The low byte comes first, whatever the byte order of the machine.
        values.push_back(static_cast<std::int16_t>(lo | (hi << 8)));
    }
    EXPECT_EQ(values, (std::vector<std::int16_t>{16383, -32767, 32767, 0, -16383, 0}));
    EXPECT_TRUE(pcm16_bytes({}).empty());
}

}  // namespace
}  // namespace quenlo
