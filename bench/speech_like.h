// A speech-like test signal for the watermark benchmarks: a buzz gliding between 100 and 140 Hz
// with its spectrum falling off above about 500 Hz, a little breath noise, in syllables of 250 ms
// with short pauses.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quenlo::bench {

inline std::vector<float> speech_like(double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * 24'000);
    std::vector<float> out(n);
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    double phase = 0.0, lp1 = 0.0, lp2 = 0.0;
    const double a = std::exp(-2 * 3.14159265 * 500.0 / 24'000.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 24'000.0;
        const double pitch = 120.0 + 20.0 * std::sin(2 * 3.14159265 * 0.7 * t);
        phase += pitch / 24'000.0;
        const double buzz = (phase - std::floor(phase)) - 0.5 + 0.02 * gauss(rng);
        lp1 = a * lp1 + (1 - a) * buzz;
        lp2 = a * lp2 + (1 - a) * lp1;
        const double syllable = std::fmod(t, 0.25) / 0.25;
        const double envelope = syllable < 0.8 ? std::sin(3.14159265 * syllable / 0.8) : 0.0;
        out[i] = static_cast<float>(2.0 * envelope * lp2);
    }
    return out;
}

}  // namespace quenlo::bench
