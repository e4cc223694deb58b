/*
 * Checks the time stretcher by comparing it, bit for bit, with a plain whole-stream version of the
 * same overlap-add algorithm written here. Made-up speech and tones are pushed into a
 * TimeStretcher, the tail from finish is appended, and the result is set against that reference,
 * against other ways of cutting the input, or against the one-call time_stretch. A separate test
 * holds the scoring kernels to the scalar sum. The remaining tests cover speed limits,
 * pass-through, output lengths, delay and pitch. Random input comes from fixed seeds, so a failure
 * repeats on the same build.
 */
#include "voice-engine/stretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "voice-engine/stretch_kernels.h"
#include "base/tests/signal_measures.h"

namespace quenlo {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::uint32_t kRate = 24000;

// Voiced sound with a gliding pitch, syllable-like loudness and short pauses.
std::vector<float> speech_like(double seconds, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f0 = 140 + 40 * std::sin(2 * kPi * 0.7 * t);
        // Adding up the phase keeps the wave continuous while f0 glides between 100 and 180 Hz;
        // the sine of f0 times t would have a different pitch.
        phase += 2 * kPi * f0 / kRate;
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h * (h == 3 || h == 7 ? 2.0 : 1.0);
        // The negative half of the 3.3 Hz sine is clipped to zero, which leaves pauses of about
        // 0.15 s that hold only noise.
        const double syllable = std::max(0.0, std::sin(2 * kPi * 3.3 * t));
        x[i] = static_cast<float>(0.15 * v * syllable) + noise(rng);
    }
    return x;
}

std::vector<float> tone(double hz, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate));
    return x;
}

// The periodic Hann window of 960 samples; the cosine of the float phase rounded from double.
float hann(std::size_t k) {
    // The roundings matter because the comparisons are exact. Values 480 apart add up to about 1,
    // as hann(0) = 0 and hann(480) = 1 do, so overlapped frames keep their level.
    const float phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 960.0f;
    return 0.5f - 0.5f * static_cast<float>(std::cos(static_cast<double>(phase)));
}

std::vector<float> stream(TimeStretcher& s, std::span<const float> x,
                          const std::vector<std::size_t>& pieces) {
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t p : pieces) {
        // Once the input is used up, further pieces become empty pushes.
        p = std::min(p, x.size() - at);
        auto got = s.push(x.subspan(at, p));
        out.insert(out.end(), got.begin(), got.end());
        at += p;
    }
    // Pushes what the list did not cover, so an empty list means one push of everything. finish
    // comes last because it hands out the samples still held back.
    auto got = s.push(x.subspan(at));
    out.insert(out.end(), got.begin(), got.end());
    auto tail = s.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Stricter than ==: 0.0 and -0.0 differ, and a NaN matches one with the same bits. Sizes are
    // compared first so that memcmp stays inside both buffers.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The algorithm written out plainly over the whole stream: no discarding, no vector lanes.
std::vector<float> reference_stretch(std::span<const float> x, float speed_in) {
    const double speed = std::clamp(speed_in, 0.5f, 2.0f);
    // Input sample 0 lands at index 240, where position starts, so u - 240 never falls before the
    // buffer. The 1920 zeros behind stand in for later input and let the last frames complete.
    std::vector<float> in(240, 0.0f);
    in.insert(in.end(), x.begin(), x.end());
    in.insert(in.end(), 1920, 0.0f);
    float window[960];
    for (int k = 0; k < 960; ++k) window[k] = hann(k);
    std::vector<float> out;
    float overlap[480] = {};
    std::optional<std::size_t> previous;
    double position = 240;
    for (;;) {
        const auto u = static_cast<std::size_t>(std::round(position));
        // A frame may be chosen as late as u + 240 and is 960 long, hence u + 1200. The 960
        // samples from previous + 480, which the search compares against, must be there too.
        std::size_t needed = u + 1200;
        if (previous) needed = std::max(needed, *previous + 1440);
        if (in.size() < needed) break;
        std::size_t c = u;
        if (previous) {
            // p is where the previous frame would carry on by itself. The candidate within 240
            // samples of u that correlates best with that stretch wins, so the waves line up where
            // the frames cross-fade.
            const std::size_t p = *previous + 480;
            float best = -std::numeric_limits<float>::infinity();
            for (std::size_t cand = u < 240 ? 0 : u - 240; cand <= u + 240; ++cand) {
                float score = 0;
                for (std::size_t k = 0; k < 960; k += 2) score += in[cand + k] * in[p + k];
                // The strict test keeps the earliest of equal scores; in silence, where all score
                // 0, that is the lowest candidate.
                if (score > best) {
                    best = score;
                    c = cand;
                }
            }
        }
        for (int k = 0; k < 480; ++k) out.push_back(overlap[k] + in[c + k] * window[k]);
        for (int k = 480; k < 960; ++k) overlap[k - 480] = in[c + k] * window[k];
        previous = c;
        // The step starts from the ideal position and not from c, so search offsets do not add up.
        // At speed 1.5 each frame yields 480 samples and moves 720 through the input.
        position += speed * 480;
    }
    out.insert(out.end(), overlap, overlap + 480);
    return out;
}

// The search skips candidates by a bound on their scores; these inputs test that it never skips
// the one the plain search chooses: speech with a pause of digital silence, a steady tone (many
// candidates score within rounding of the best, and of their bound), loud bursts between quiet
// stretches (bounds far apart), and speech so faint that its squares underflow.
TEST(TimeStretch, MatchesThePlainAlgorithmSampleForSample) {
    auto speech = speech_like(3.0);
    std::fill(speech.begin() + 30000, speech.begin() + 37200, 0.0f);
    auto bursts = speech_like(2.0, 5);
    for (std::size_t i = 0; i < bursts.size(); ++i) bursts[i] *= (i / 1500) % 3 == 0 ? 8.0f : 0.01f;
    auto faint = speech_like(1.0, 9);
    // 1e-21 squared is 1e-42, below the smallest normal float of about 1.2e-38.
    for (float& v : faint) v *= 1e-21f;
    const struct {
        const char* name;
        std::vector<float> x;
    } inputs[] = {
        {"speech", speech}, {"tone", tone(200.0, 36'000)}, {"bursts", bursts}, {"faint", faint}};
    for (const auto& input : inputs) {
        for (float speed : {0.5f, 0.8f, 1.25f, 1.5f, 2.0f}) {
            TimeStretcher s(speed);
            auto out = s.push(input.x);
            auto tail = s.finish();
            out.insert(out.end(), tail.begin(), tail.end());
            EXPECT_TRUE(same_bits(out, reference_stretch(input.x, speed)))
                << input.name << " at " << speed;
        }
    }
}

// Every vector form this processor runs gives the scalar sums bit for bit, for every number of
// groups, with sums that overflow, a subnormal, and NaN where the input has one.
TEST(TimeStretch, EveryScoringKernelAddsInTheScalarOrder) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    constexpr std::size_t kMaxGroups = 31, kCount = kMaxGroups * 16;
    // The last candidate, 495, reads up to x[495 + 958] = x[1453], inside the 1456 samples.
    std::vector<float> x(kCount + 960), ref(480);
    for (auto& v : x) v = sample(rng);
    for (auto& v : ref) v = sample(rng);
    x[700] = 3e38f;  // products that overflow to infinity for the candidates that reach it
    // Samples are read two apart, so only the even candidates up to 100 meet this NaN, and only
    // odd ones from 43 on meet x[1001].
    x[100] = std::nanf("");
    x[1001] = 1e-42f;
    std::vector<float> expected(kCount);
    for (std::size_t j = 0; j < kCount; ++j) {
        float sum = 0;
        for (std::size_t m = 0; m < 480; ++m) sum += x[j + 2 * m] * ref[m];
        expected[j] = sum;
    }
    // With no kernels the loops would check nothing and pass.
    ASSERT_FALSE(stretch_kernels::available().empty());
    for (const auto& kernel : stretch_kernels::available()) {
        for (std::size_t groups = 1; groups <= kMaxGroups; ++groups) {
            std::vector<float> scores(groups * 16, 0.0f);
            kernel.score(x.data(), ref.data(), groups, scores.data());
            EXPECT_TRUE(same_bits(
                scores, std::vector<float>(expected.begin(), expected.begin() + groups * 16)))
                << kernel.name << ", " << groups << " groups";
        }
    }
}

TEST(TimeStretch, SameOutputWhateverTheChunking) {
    const auto x = speech_like(1.5, 2);
    for (float speed : {0.5f, 1.5f, 2.0f}) {
        TimeStretcher whole(speed);
        const auto expected = stream(whole, x, {});

        std::mt19937 rng(static_cast<unsigned>(speed * 100));
        std::uniform_int_distribution<std::size_t> size(0, 3000);
        std::vector<std::size_t> pieces;
        for (std::size_t total = 0; total < x.size(); total += pieces.back())
            pieces.push_back(size(rng));
        TimeStretcher random(speed);
        EXPECT_TRUE(same_bits(stream(random, x, pieces), expected)) << speed;

        TimeStretcher single(speed);
        EXPECT_TRUE(same_bits(stream(single, x, std::vector<std::size_t>(x.size(), 1)), expected))
            << speed;
    }
}

// time_stretch gives the streamed output cut to round(n / speed), bit for bit, whatever the
// length (around its own piece size of 16,384 too) and however the stream is cut.
TEST(TimeStretch, OneCallEqualsTheStreamCut) {
    const auto speech = speech_like(2.1, 3);
    for (float speed : {0.5f, 0.8f, 1.5f, 2.0f}) {
        for (std::size_t n : {0, 1, 1199, 1200, 16383, 16384, 16385, 32769, 50400}) {
            const auto x = std::span(speech).first(n);
            const auto one_call = time_stretch(x, speed);
            // Halves round away from zero: 1 sample at speed 2 gives 0.5 and a target of 1, and
            // 1199 samples give 600.
            const double target = std::round(static_cast<double>(n) / speed);
            for (std::size_t cut : {1, 480, 7680, 20000}) {
                if (cut == 1 && n > 20000) continue;  // pieces of one sample are covered below
                TimeStretcher s(speed);
                auto streamed = stream(s, x, std::vector<std::size_t>(n / cut + 1, cut));
                // resize would pad a stream that is too short with zeros, so the length is
                // asserted before the cut.
                ASSERT_GE(static_cast<double>(streamed.size()), target);
                streamed.resize(static_cast<std::size_t>(target));
                EXPECT_TRUE(same_bits(one_call, streamed))
                    << "speed " << speed << ", " << n << " samples, pieces of " << cut;
            }
        }
    }
}

TEST(TimeStretch, PassesThroughNearSpeedOne) {
    const auto x = speech_like(0.5);
    // At these speeds, NaN included, push has to return the samples at once and leave nothing for
    // finish.
    for (float speed : {1.0f, 0.99f, 1.01f, 0.995f, std::nanf("")}) {
        TimeStretcher s(speed);
        EXPECT_TRUE(same_bits(s.push(x), x)) << speed;
        EXPECT_TRUE(s.finish().empty()) << speed;
        EXPECT_TRUE(same_bits(time_stretch(x, speed), x)) << speed;
    }
}

TEST(TimeStretch, ClampsTheSpeed) {
    const auto x = speech_like(1.0);
    EXPECT_TRUE(same_bits(time_stretch(x, 0.3f), time_stretch(x, 0.5f)));
    EXPECT_TRUE(same_bits(time_stretch(x, 2.5f), time_stretch(x, 2.0f)));
    EXPECT_EQ(TimeStretcher(0.3f).speed(), 0.5);
    EXPECT_EQ(TimeStretcher(9.0f).speed(), 2.0);
}

TEST(TimeStretch, WholeBufferLengths) {
    const auto x = speech_like(1.0);
    ASSERT_EQ(x.size(), 24000u);
    struct Case {
        float speed;
        std::size_t expected;
    };
    for (const auto& c : {Case{2.0f, 12000}, Case{0.5f, 48000}, Case{1.5f, 16000},
                          Case{0.75f, 32000}, Case{1.0f, 24000}}) {
        EXPECT_EQ(time_stretch(x, c.speed).size(), c.expected) << c.speed;
        EXPECT_TRUE(time_stretch({}, c.speed).empty()) << c.speed;
    }
}

TEST(TimeStretch, FirstOutputAfter1200SamplesFadesIn) {
    const auto x = speech_like(0.2);
    TimeStretcher s(1.5f);
    // The first frame needs 960 samples plus the 240 of search reach, so sample 1200 is the one
    // that releases output.
    EXPECT_TRUE(s.push(std::span(x).first(1199)).empty());
    const auto first = s.push(std::span(x).subspan(1199, 1));
    ASSERT_EQ(first.size(), 480u);
    for (std::size_t k = 0; k < 480; ++k) {
        EXPECT_EQ(first[k], x[k] * hann(k)) << k;
    }
}

TEST(TimeStretch, FinishWithoutInputGivesSilence) {
    for (float speed : {0.5f, 2.0f}) {
        TimeStretcher s(speed);
        const auto out = s.finish();
        // One frame fits into the padding even at speed 2: its 480 samples and the 480 of its
        // fading half make 960.
        EXPECT_GE(out.size(), 960u);
        EXPECT_TRUE(std::ranges::all_of(out, [](float v) { return v == 0.0f; })) << speed;
    }
}

TEST(TimeStretch, KeepsThePitchOfATone) {
    const auto x = tone(200, kRate);
    for (float speed : {0.5f, 0.8f, 2.0f}) {
        const auto out = time_stretch(x, speed);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(std::round(kRate / speed))) << speed;
        // Skip the fade-in and the end, which holds the last frames' decay.
        const auto body = std::span(out).subspan(960, out.size() - 3000);
        // Plain resampling would move the tone to 400 Hz at speed 2 and to 100 Hz at 0.5.
        EXPECT_NEAR(testing_support::frequency(body, kRate), 200.0, 1.0) << speed;
    }
}

}  // namespace
}  // namespace quenlo
