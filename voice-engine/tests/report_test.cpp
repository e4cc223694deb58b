/*
 * Builds synthetic recordings with known levels and checks the measurements and the four verdicts
 * that `recording_report` gives: length, volume, clipping and noise. The signals have constant
 * magnitude within a frame, so the expected decibels follow directly from the amplitude. Most
 * cases sit on or near a threshold, to pin which side it belongs to. Tests read the verdicts by
 * position, so the order of `checks` matters as much as its content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "voice-engine/audio.h"

namespace quenlo {
namespace {

// At this rate the 1200-sample frame that the tests rely on lasts 50 ms.
constexpr std::uint32_t kRate = 24000;

// Flattens the checks to strings such as "volume:good", so that one comparison covers the
// verdicts, their number and their order.
std::vector<std::string> levels(const RecordingReport& r) {
    std::vector<std::string> out;
    for (const auto& c : r.checks) out.push_back(c.kind + ":" + c.level);
    return out;
}

// Speech-like: loud frames (0.3) with quiet gaps (0.003), 20 s, never clipped.
std::vector<float> speech_with_pauses(float loud = 0.3f, float quiet = 0.003f) {
    std::vector<float> x(20 * kRate);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A block of 6000 samples is exactly five frames, so no frame mixes loud and quiet. About
        // a third of the frames are quiet, enough for the low percentile to land on a quiet one
        // and the high percentile on a loud one.
        const bool speaking = (i / 6000) % 3 != 2;  // 250 ms on, 250 ms on, 250 ms off
        // Alternating the sign keeps the magnitude constant, so a frame's level is simply its
        // amplitude: 0.3 gives 20·log10(0.3), about −10.46 dB.
        x[i] = (i % 2 ? 1.0f : -1.0f) * (speaking ? loud : quiet);
    }
    return x;
}

TEST(RecordingReport, EmptyRecording) {
    const auto r = recording_report({}, kRate);
    EXPECT_EQ(r.duration_secs, 0.0f);
    // With no samples the ratio must be 0, not the NaN that 0/0 would give.
    EXPECT_EQ(r.clipped_ratio, 0.0f);
    EXPECT_EQ(r.speech_db, -120.0f);
    // Speech and noise both rest on the −120 floor, so there is no gap between them and the noise
    // check comes out bad.
    EXPECT_EQ(r.noise_db, -120.0f);
    EXPECT_EQ(levels(r),
              (std::vector<std::string>{"length:bad", "volume:bad", "clipping:good", "noise:bad"}));
    EXPECT_EQ(r.checks[0].message, "Too short. Read the whole passage (about 20 seconds).");
    EXPECT_EQ(r.checks[1].message, "Very quiet. Move closer to the microphone.");
    EXPECT_EQ(r.checks[2].message, "No distortion.");
    EXPECT_EQ(r.checks[3].message, "Too much background noise. Find a quieter spot.");
}

TEST(RecordingReport, ShorterThanOneFrameHasNoLevels) {
    // One sample short of a frame: loud as it is, it yields no level and both values stay at the
    // floor.
    const std::vector<float> x(1199, 0.5f);
    const auto r = recording_report(x, kRate);
    EXPECT_EQ(r.speech_db, -120.0f);
    EXPECT_EQ(r.noise_db, -120.0f);
    // One whole frame gives one level, used for both percentiles.
    const std::vector<float> y(1200, 0.5f);
    const auto s = recording_report(y, kRate);
    EXPECT_NEAR(s.speech_db, -6.0206f, 1e-3f);
    EXPECT_EQ(s.speech_db, s.noise_db);
}

TEST(RecordingReport, ConstantAndSilentSignals) {
    const auto constant = recording_report(std::vector<float>(20 * kRate, 0.5f), kRate);
    EXPECT_NEAR(constant.speech_db, -6.0206f, 1e-3f);
    EXPECT_EQ(constant.speech_db, constant.noise_db);
    // A steady sound has loud and quiet frames at the same level. The gap is 0 dB, so noise is bad
    // although the volume is good.
    EXPECT_EQ(levels(constant), (std::vector<std::string>{"length:good", "volume:good",
                                                          "clipping:good", "noise:bad"}));
    const auto silent = recording_report(std::vector<float>(20 * kRate, 0.0f), kRate);
    // The logarithm of zero is minus infinity, so silence has to be held at the floor. The
    // tolerance allows for rounding, where the empty recording expects −120 exactly.
    EXPECT_NEAR(silent.speech_db, -120.0f, 1e-4f);
    EXPECT_NEAR(silent.noise_db, -120.0f, 1e-4f);
    EXPECT_EQ(levels(silent), (std::vector<std::string>{"length:good", "volume:bad",
                                                        "clipping:good", "noise:bad"}));
}

TEST(RecordingReport, GoodRecording) {
    const auto r = recording_report(speech_with_pauses(), kRate);
    EXPECT_FLOAT_EQ(r.duration_secs, 20.0f);
    EXPECT_NEAR(r.speech_db, -10.46f, 0.01f);
    // The quiet amplitude is a hundredth of the loud one, which puts the noise 40 dB below the
    // speech.
    EXPECT_NEAR(r.noise_db, -50.46f, 0.01f);
    EXPECT_EQ(levels(r), (std::vector<std::string>{"length:good", "volume:good", "clipping:good",
                                                   "noise:good"}));
    EXPECT_EQ(r.checks[3].message, "Quiet background.");
}

TEST(RecordingReport, LengthBands) {
    struct Case {
        std::size_t samples;
        const char* level;
        const char* message;
    };
    // Each limit belongs to the better band: exactly 6 s is already a warning rather than bad, and
    // exactly 12 s and 45 s are good. The last row is 10 ms over.
    const Case cases[] = {
        {6 * kRate - 1, "bad", "Too short. Read the whole passage (about 20 seconds)."},
        {6 * kRate, "warn", "A bit short. 15–25 seconds works best."},
        {12 * kRate, "good", "Good length."},
        {45 * kRate, "good", "Good length."},
        {45 * kRate + 240, "warn", "Quite long. 15–25 seconds is enough."},
    };
    for (const auto& c : cases) {
        const auto r = recording_report(std::vector<float>(c.samples, 0.1f), kRate);
        EXPECT_EQ(r.checks[0].kind, "length");
        EXPECT_EQ(r.checks[0].level, c.level) << c.samples;
        EXPECT_EQ(r.checks[0].message, c.message) << c.samples;
    }
}

TEST(RecordingReport, VolumeBands) {
    struct Case {
        float loud;
        const char* level;
        const char* message;
    };
    // Levels of 0.3, 0.02 and 0.006: about −10.5, −34 and −44.4 dBFS.
    const Case cases[] = {
        {0.3f, "good", "Volume is good."},
        {0.02f, "warn", "A little quiet. Speak up or move closer."},
        {0.006f, "bad", "Very quiet. Move closer to the microphone."},
    };
    for (const auto& c : cases) {
        // Scaling the quiet part with the loud one keeps the gap at 40 dB, so just the overall
        // level changes between rows.
        const auto r = recording_report(speech_with_pauses(c.loud, c.loud / 100), kRate);
        EXPECT_EQ(r.checks[1].level, c.level) << c.loud;
        EXPECT_EQ(r.checks[1].message, c.message) << c.loud;
    }
}

TEST(RecordingReport, ClippingThresholds) {
    struct Case {
        std::vector<float> peaks;  // placed among 10,000 samples of 0.1
        std::size_t count;
        const char* level;
    };
    // With 10,000 samples, 20 peaks make a ratio of 0.002 and stay a warning, while 21 make 0.0021
    // and are bad. Likewise 2 peaks are still good and 3 are a warning. The negative row shows
    // that magnitude counts, not sign.
    const Case cases[] = {
        {{0.985f}, 20, "warn"},                            // exactly 0.002 is not above it
        {{-0.985f}, 21, "bad"}, {{0.985f}, 2, "good"},     // exactly 0.0002
        {{1.0f}, 3, "warn"},    {{0.9849f}, 100, "good"},  // below the clipping level
    };
    for (const auto& c : cases) {
        std::vector<float> x(10000, 0.1f);
        // A step of 7 puts each peak at its own index, so the count is exact; the largest, 99 · 7
        // = 693, is well inside the buffer.
        for (std::size_t i = 0; i < c.count; ++i) x[i * 7] = c.peaks[0];
        const auto r = recording_report(x, kRate);
        EXPECT_EQ(r.checks[2].kind, "clipping");
        EXPECT_EQ(r.checks[2].level, c.level) << c.peaks[0] << " x" << c.count;
        // The 0.9849 row lies under the clipping level, so none of its 100 peaks may be counted.
        const float counted = c.peaks[0] == 0.9849f ? 0.0f : static_cast<float>(c.count);
        EXPECT_EQ(r.clipped_ratio, counted / 10000.0f);
    }
    const auto bad = recording_report(std::vector<float>(10000, 1.0f), kRate);
    EXPECT_EQ(bad.checks[2].message, "Distorted. Move back from the microphone or speak softer.");
}

TEST(RecordingReport, NoiseComparesLoudAndQuietFrames) {
    struct Case {
        float quiet;
        const char* level;
    };
    // Loud frames at 0.3; the gap to the quiet frames decides.
    const Case cases[] = {{0.03f, "warn"}, {0.1f, "bad"}, {0.003f, "good"}};
    for (const auto& c : cases) {
        const auto r = recording_report(speech_with_pauses(0.3f, c.quiet), kRate);
        EXPECT_EQ(r.checks[3].level, c.level) << c.quiet;
    }
    EXPECT_EQ(recording_report(speech_with_pauses(0.3f, 0.03f), kRate).checks[3].message,
              "Some background noise. A quieter room will sound better.");
}

// NaN and infinite samples are damage, never a good recording: counted as clipped, the clipping
// check bad, and the frames holding them give no level, so the levels stay those of the sound.
TEST(RecordingReport, NonFiniteSamplesAreDamage) {
    // The undamaged signal is the baseline: the damaged copies must give exactly its levels, not
    // merely close ones.
    const RecordingReport clean = recording_report(speech_with_pauses(), kRate);
    const float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        float value;
        std::size_t count;  // samples replaced, spread over the recording
    };
    const Case cases[] = {{"one NaN", std::nanf(""), 1},
                          {"one +inf", kInf, 1},
                          {"one -inf", -kInf, 1},
                          {"a NaN in every tenth frame", std::nanf(""), 40}};
    for (const auto& c : cases) {
        auto x = speech_with_pauses();
        // 12,000 samples are ten frames, so each bad value falls in a frame of its own. With 40 of
        // them both loud and quiet frames are hit, and the last index, 473,000, is still below
        // 480,000.
        for (std::size_t i = 0; i < c.count; ++i) x[i * 12'000 + 5'000] = c.value;
        const auto r = recording_report(x, kRate);
        // One bad sample in 480,000 is a ratio of about 0.000002, far below the clipping limits,
        // so the bad verdict can't come from the ratio alone.
        EXPECT_EQ(levels(r), (std::vector<std::string>{"length:good", "volume:good", "clipping:bad",
                                                       "noise:good"}))
            << c.label;
        EXPECT_EQ(r.checks[2].message, "Distorted. Move back from the microphone or speak softer.")
            << c.label;
        EXPECT_EQ(r.clipped_ratio, static_cast<float>(c.count) / static_cast<float>(x.size()))
            << c.label;
        EXPECT_EQ(r.speech_db, clean.speech_db) << c.label;
        EXPECT_EQ(r.noise_db, clean.noise_db) << c.label;
    }
    // Nothing but NaN: no level at all, every sample damaged.
    const auto all = recording_report(std::vector<float>(20 * kRate, std::nanf("")), kRate);
    EXPECT_EQ(all.clipped_ratio, 1.0f);
    EXPECT_EQ(all.speech_db, -120.0f);
    EXPECT_EQ(all.noise_db, -120.0f);
    // Length stays good because the duration counts samples whatever their value.
    EXPECT_EQ(levels(all),
              (std::vector<std::string>{"length:good", "volume:bad", "clipping:bad", "noise:bad"}));
}

TEST(RecordingReport, PercentileIndicesTruncate) {
    // Ten frames of rising level: speech is frame 8 (trunc 8.1), noise frame 0 (trunc 0.9).
    std::vector<float> x;
    // Frame f, counted from 1, has amplitude f/100, so the level read back tells which frame was
    // picked.
    for (int f = 1; f <= 10; ++f) x.insert(x.end(), 1200, 0.01f * static_cast<float>(f));
    const auto r = recording_report(x, kRate);
    EXPECT_NEAR(r.speech_db, 20.0f * std::log10(0.09f), 1e-4f);
    // This is the side that tells truncating from rounding: 0.9 rounded would pick frame 1, at
    // 0.02, about 6 dB higher.
    EXPECT_NEAR(r.noise_db, 20.0f * std::log10(0.01f), 1e-4f);
}

}  // namespace
}  // namespace quenlo
