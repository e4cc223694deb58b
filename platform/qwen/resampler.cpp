/*
 * Converts a stream of samples from one rate to another by weighting a window of input around each
 * output instant with a row of a precomputed table. The constructor fetches that table from a
 * cache shared across instances and puts silence ahead of the first sample. push, input and finish
 * only append to one buffer; produce then makes the output, advances a fixed-point read position
 * and drops consumed input. Output that did not fit stays pending in the buffer for the next call.
 * finish pads the end once, so real input must not follow it.
 */
#include "resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numbers>
#include <tuple>

namespace qwen {

namespace {

constexpr double kKaiserBeta = 6.0;
constexpr double kCutoff = 0.9;  // of the narrower Nyquist band

// Sums the power series of the Bessel function I0; each term is the previous one times (x / 2k)².
// At the arguments used here, 0 to 6, the terms have become negligible well before the loop ends.
double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

using Vec4 = float __attribute__((vector_size(16)));

// The copy allows p to have any alignment, which the sliding window needs.
Vec4 load4(const float* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four running sums in one vector register, added across at the end.
template <int kTaps>
float dot(const float* x, const float* h) {
    Vec4 acc = load4(x) * load4(h);
    for (int k = 4; k < kTaps; k += 4) acc += load4(x + k) * load4(h + k);
    acc += __builtin_shufflevector(acc, acc, 2, 3, 0, 1);
    acc += __builtin_shufflevector(acc, acc, 1, 0, 3, 2);
    return acc[0];
}

}  // namespace

// Entries match on the exact step and tap count. The lock is held while a table is built, so
// simultaneous requests for one ratio build it once. Shared ownership keeps a table alive for its
// resamplers after the cache evicts it.
std::shared_ptr<const std::vector<float>> Resampler::kernel(double step, int taps) {
    // Voices differ in their ratio; a few recent tables are kept so a run of calls in one voice
    // builds its table once.
    static std::mutex mu;
    static std::vector<std::tuple<double, int, std::shared_ptr<const std::vector<float>>>> cache;
    std::lock_guard lock(mu);
    for (const auto& [s, t, table] : cache)
        if (s == step && t == taps) return table;

    auto table = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kPhases + 1) * taps);
    const int half = taps / 2;
    // When the output rate is lower, the cutoff shrinks with it to limit aliasing: a step of 1.25
    // gives 0.9 / 1.25 = 0.72, while any step up to 1 gives 0.9.
    const double fc = kCutoff * std::min(1.0, 1.0 / step);
    const double norm = bessel_i0(kKaiserBeta);
    for (int p = 0; p <= kPhases; ++p) {
        const double frac = static_cast<double>(p) / kPhases;
        float* row = &(*table)[static_cast<std::size_t>(p) * taps];
        double sum = 0;
        for (int k = 0; k < taps; ++k) {
            // Distance from the output instant to input sample k of the window.
            double d = frac + half - 1 - k;
            double x = fc * d;
            double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            double r = d / half;
            // At the window's edge r reaches ±1 and the weight is zero; the test also keeps the
            // square root's argument from going negative.
            double window =
                std::fabs(r) >= 1 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1 - r * r)) / norm;
            row[k] = static_cast<float>(sinc * window);
            sum += row[k];
        }
        // Dividing by the row's sum gives every phase the same gain for a constant signal;
        // otherwise the level would ripple as the phase changes.
        for (int k = 0; k < taps; ++k) row[k] = static_cast<float>(row[k] / sum);
    }
    constexpr std::size_t kKept = 16;
    if (cache.size() == kKept) cache.erase(cache.begin());
    cache.emplace_back(step, taps, table);
    return table;
}

Resampler::Resampler(double in_rate, double out_rate, int taps)
    : taps_(taps), step_(in_rate / out_rate), table_(kernel(step_, taps)) {
    const double whole = std::floor(step_);
    step_whole_ = static_cast<std::size_t>(whole);
    step_frac_ = static_cast<std::uint32_t>(std::lround((step_ - whole) * 4294967296.0));
    // History before the first sample: silence.
    const auto half = static_cast<std::size_t>(taps_ / 2);
    // With 8 taps this is 3 zeros and base_ = 3, so the first output is centred on the first real
    // sample and needs 5 input samples before it can be made.
    buf_.assign(half - 1, 0.0f);
    base_ = half - 1;
    frac_ = 0;
}

std::size_t Resampler::push(std::span<const float> in, std::span<float> out) {
    buf_.insert(buf_.end(), in.begin(), in.end());
    inputs_ += in.size();
    return produce(out, UINT64_MAX);
}

// The span points into buf_, so a later call that grows or trims the buffer invalidates it. The
// samples count as input at once, filled or not.
std::span<float> Resampler::input(std::size_t count) {
    const std::size_t at = buf_.size();
    buf_.resize(at + count);
    inputs_ += count;
    return {buf_.data() + at, count};
}

// Half a window of zeros lets the last real sample be a window's centre. The flag keeps repeated
// calls, made to fetch more output, from padding again. The limit stops output running into the
// padding: 100 inputs at step 0.91875 give ceil(108.84) = 109 outputs in total.
std::size_t Resampler::finish(std::span<float> out) {
    if (!finished_) {
        buf_.insert(buf_.end(), static_cast<std::size_t>(taps_ / 2), 0.0f);
        finished_ = true;
    }
    return produce(out,
                   static_cast<std::uint64_t>(std::ceil(static_cast<double>(inputs_) / step_)));
}

std::size_t Resampler::produce(std::span<float> out, std::uint64_t limit) {
    switch (taps_) {
        case 8:
            return produce<8>(out, limit);
        case 16:
            return produce<16>(out, limit);
        default:
            return produce<32>(out, limit);
    }
}

template <int kTaps>
std::size_t Resampler::produce(std::span<float> out, std::uint64_t limit) {
    constexpr std::size_t half = kTaps / 2;
    constexpr int kShift = 32 - kPhaseBits;
    std::size_t allowed = out.size();
    // Tested first because the unsigned subtraction below would wrap.
    if (limit <= outputs_)
        allowed = 0;
    else if (limit - outputs_ < allowed)
        allowed = static_cast<std::size_t>(limit - outputs_);
    const float* table = table_->data();
    const float* buf = buf_.data();
    const std::size_t size = buf_.size();
    std::size_t base = base_;
    std::uint32_t frac = frac_;
    std::size_t n = 0;
    // The window reads buf[base + 1 - half] to buf[base + half], so its last sample must already
    // be present.
    while (n < allowed && base + half < size) {
        // The nearest tabulated phase.
        const std::size_t phase =
            (static_cast<std::uint64_t>(frac) + (1u << (kShift - 1))) >> kShift;
        // Rounding can give phase 512 for a fraction just under 1, which is why the table has an
        // extra row; the 64-bit sum keeps that case from wrapping to 0.
        out[n++] = dot<kTaps>(buf + base + 1 - half, table + phase * kTaps);
        const std::uint64_t next = static_cast<std::uint64_t>(frac) + step_frac_;
        // The carry out of the fraction moves the base on: at step 0.91875 the fraction goes from
        // 0 to 0.91875, then to 1.8375, which advances base by 1 and leaves 0.8375.
        base += step_whole_ + static_cast<std::size_t>(next >> 32);
        frac = static_cast<std::uint32_t>(next);
    }
    outputs_ += n;
    // Keep only the history the next output needs.
    const std::size_t drop = std::min(base + 1 - half, size);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ = base - drop;
    frac_ = frac;
    return n;
}

}  // namespace qwen
