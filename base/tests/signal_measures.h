// Measures the audio tests read off a signal.
#pragma once

#include <cmath>
#include <cstddef>
#include <bit>
#include <cstdint>
#include <span>

namespace quenlo::testing_support {

inline double rms(std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Frequency in Hz from the count of rising zero crossings; 0 with fewer than two.
inline double frequency(std::span<const float> x, std::uint32_t rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0;
    return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

// A 64-bit FNV-1a digest of the samples' bits and their count: tests that hold an output to the
// bit compare it with a digest recorded once.
inline std::uint64_t bit_digest(std::span<const float> v) {
    std::uint64_t h = 14695981039346656037ull;
    for (float f : v) {
        const auto bits = std::bit_cast<std::uint32_t>(f);
        for (int b = 0; b < 32; b += 8) h = (h ^ ((bits >> b) & 0xff)) * 1099511628211ull;
    }
    return h ^ v.size();
}

}  // namespace quenlo::testing_support
