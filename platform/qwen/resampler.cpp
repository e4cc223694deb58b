#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qwen {

namespace {

constexpr double kKaiserBeta = 6.0;
constexpr double kCutoff = 0.9;  // of the narrower Nyquist band

double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

Resampler::Resampler(double in_rate, double out_rate, int taps)
    : taps_(taps), step_(in_rate / out_rate), table_(static_cast<std::size_t>(kPhases + 1) * taps) {
    const int half = taps_ / 2;
    const double fc = kCutoff * std::min(1.0, 1.0 / step_);
    const double norm = bessel_i0(kKaiserBeta);
    for (int p = 0; p <= kPhases; ++p) {
        const double frac = static_cast<double>(p) / kPhases;
        float* row = &table_[static_cast<std::size_t>(p) * taps_];
        double sum = 0;
        for (int k = 0; k < taps_; ++k) {
            // Distance from the output instant to input sample k of the window.
            double d = frac + half - 1 - k;
            double x = fc * d;
            double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            double r = d / half;
            double window = std::fabs(r) >= 1 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1 - r * r)) / norm;
            row[k] = static_cast<float>(sinc * window);
            sum += row[k];
        }
        for (int k = 0; k < taps_; ++k) row[k] = static_cast<float>(row[k] / sum);
    }
    // History before the first sample: silence.
    buf_.assign(static_cast<std::size_t>(half - 1), 0.0f);
    pos_ = half - 1;
}

std::size_t Resampler::push(std::span<const float> in, std::span<float> out) {
    buf_.insert(buf_.end(), in.begin(), in.end());
    inputs_ += static_cast<double>(in.size());
    return produce(out, std::numeric_limits<double>::infinity());
}

std::size_t Resampler::finish(std::span<float> out) {
    if (!finished_) {
        buf_.insert(buf_.end(), static_cast<std::size_t>(taps_ / 2), 0.0f);
        finished_ = true;
    }
    return produce(out, std::ceil(inputs_ / step_));
}

std::size_t Resampler::produce(std::span<float> out, double limit) {
    const int half = taps_ / 2;
    std::size_t n = 0;
    while (n < out.size() && outputs_ < limit) {
        const double base_d = std::floor(pos_);
        const auto base = static_cast<std::size_t>(base_d);
        if (base + static_cast<std::size_t>(half) >= buf_.size()) break;
        const auto phase = static_cast<std::size_t>(std::lround((pos_ - base_d) * kPhases));
        const float* x = &buf_[base + 1 - static_cast<std::size_t>(half)];
        const float* h = &table_[phase * static_cast<std::size_t>(taps_)];
        // Eight running sums, so the compiler can keep them in vector registers.
        float acc[8] = {};
        for (int k = 0; k < taps_; k += 8)
            for (int l = 0; l < 8; ++l) acc[l] += x[k + l] * h[k + l];
        out[n++] = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
        outputs_ += 1;
        pos_ += step_;
    }
    // Keep only the history the next output needs.
    const double first = std::floor(pos_) - (half - 1);
    if (first > 0) {
        const auto drop = std::min(static_cast<std::size_t>(first), buf_.size());
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
        pos_ -= static_cast<double>(drop);
    }
    return n;
}

}  // namespace qwen
