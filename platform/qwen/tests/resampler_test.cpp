// The library's resampler from the synthesiser's 22,050 Hz to 24 kHz.
#include "resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

// These tests feed noise and pure tones through qwen::Resampler and check output length,
// independence from input cuts, and the levels of tones and their images. This helper pushes the
// input in pieces, each followed by empty pushes while the output buffer comes back full, then
// calls finish until it gives a short buffer. It returns all the output joined, which the tests
// compare directly or hand to level. The piece size must be above zero, or the loop never
// advances.
std::vector<float> run(qwen::Resampler& r, const std::vector<float>& in, std::size_t piece) {
    std::vector<float> out, room(1000);
    for (std::size_t at = 0; at < in.size(); at += piece) {
        std::span<const float> part(in.data() + at, std::min(piece, in.size() - at));
        for (bool first = true;; first = false) {
            std::size_t n = r.push(first ? part : std::span<const float>(), room);
            out.insert(out.end(), room.begin(), room.begin() + n);
            if (n < room.size()) break;
        }
    }
    for (;;) {
        std::size_t n = r.finish(room);
        out.insert(out.end(), room.begin(), room.begin() + n);
        if (n < room.size()) break;
    }
    return out;
}

// The level of frequency f in x, by correlation, away from the edges.
double level(const std::vector<float>& x, double f, double rate) {
    double re = 0, im = 0;
    std::size_t n = 0;
    // Skipping 2000 samples at each end keeps the filter's start and tail out; x needs more than
    // 4000 samples, or n stays 0.
    for (std::size_t i = 2000; i + 2000 < x.size(); ++i, ++n) {
        re += x[i] * std::cos(2 * std::numbers::pi * f * i / rate);
        im += x[i] * std::sin(2 * std::numbers::pi * f * i / rate);
    }
    return 2 * std::hypot(re, im) / n;
}

TEST(QwenResampler, SameOutputWhateverTheCutAndTheRightLength) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> in(22050 + 17);
    for (float& v : in) v = d(rng);
    for (int taps : {8, 16, 32}) {
        qwen::Resampler whole(22050, 24000, taps);
        std::vector<float> a = run(whole, in, in.size());
        // 22067 input samples give 24018.5 at the new rate, rounded up to 24019.
        EXPECT_EQ(a.size(), static_cast<std::size_t>(std::ceil((22050 + 17) * 24000.0 / 22050)));
        for (std::size_t piece : {1u, 441u, 999u}) {
            qwen::Resampler cut(22050, 24000, taps);
            EXPECT_EQ(run(cut, in, piece), a) << taps << " taps, pieces of " << piece;
        }
    }
}

TEST(QwenResampler, KeepsSpeechFrequenciesAndRejectsImages) {
    for (double f : {200.0, 1000.0, 4000.0, 6000.0}) {
        std::vector<float> in(44100);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * f * i / 22050));
        qwen::Resampler r(22050, 24000, 8);
        std::vector<float> out = run(r, in, 441);
        EXPECT_NEAR(level(out, f, 24000), 0.5, 0.5 * 0.05) << f;   // within 0.5 dB
        // For f = 6000 the image is at 16050 Hz, which appears at 7950 Hz in 24 kHz output.
        EXPECT_LT(level(out, 22050 - f, 24000), 0.5 * 1e-2) << f;  // image below -40 dB
    }
}

}  // namespace
