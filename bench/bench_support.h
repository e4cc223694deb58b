// What the audio benchmarks share: a speech-like test signal and a private work folder.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace quenlo::bench {

// Voiced sound with a gliding pitch, formant-like harmonics, syllables and pauses, and a little
// noise; the same samples on every run.
inline std::vector<float> speech_like(double seconds, std::uint32_t rate) {
    constexpr double kPi = std::numbers::pi;
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 150 + 50 * std::sin(2 * kPi * 0.4 * t) + 15 * std::sin(2 * kPi * 3.1 * t);
        phase += 2 * kPi * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 20; ++h) {
            const double f = h * f0;
            const double formants = std::exp(-std::pow((f - 700) / 250, 2)) +
                                    0.6 * std::exp(-std::pow((f - 1200) / 300, 2)) +
                                    0.3 * std::exp(-std::pow((f - 2600) / 400, 2));
            v += (0.05 + formants) * std::sin(h * phase) / h;
        }
        const double syllable = std::pow(std::max(0.0, std::sin(2 * kPi * 2.7 * t)), 0.6);
        const bool pause = std::fmod(t, 4.0) > 3.4;
        x[i] = static_cast<float>(pause ? 0.0 : 0.3 * v * syllable) + noise(rng);
    }
    return x;
}

// A folder of this benchmark run's own, made on first use and removed when the program ends.
inline const std::filesystem::path& work_dir() {
    namespace fs = std::filesystem;
    struct Folder {
        fs::path path;
        Folder() {
            std::string pattern = (fs::temp_directory_path() / "quenlo-bench-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace quenlo::bench
