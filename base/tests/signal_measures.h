// Measures the audio tests read off a signal.
#pragma once

#include <cmath>
#include <cstddef>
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

}  // namespace quenlo::testing_support
