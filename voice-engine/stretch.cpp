#include "voice-engine/stretch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/system/memory.h"
#include "voice-engine/stretch_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUENLO_X86_DISPATCH 1
#endif

namespace quenlo {

namespace {

using stretch_kernels::Kernel;
using stretch_kernels::kGroup;

constexpr std::size_t kL = TimeStretcher::kFrame;
constexpr std::size_t kH = TimeStretcher::kHop;
constexpr std::size_t kS = TimeStretcher::kSearch;
constexpr std::size_t kCandidates = 2 * kS + 1;
constexpr std::size_t kProducts = stretch_kernels::kProducts;  // every second sample of a frame
static_assert(kProducts == kL / 2);
constexpr std::size_t kMaxGroups = (kCandidates + kGroup - 1) / kGroup;
// The search copies its samples here, zero-padded past the last candidate's frame so that whole
// groups can be read.
constexpr std::size_t kRegion = kMaxGroups * kGroup + kL;

const std::array<float, kL>& hann() {
    static const std::array<float, kL> window = [] {
        std::array<float, kL> w{};
        // The cosine of the float phase is taken in double and rounded once, so the table is
        // the same whether the compiler folds it or a maths library computes it.
        for (std::size_t k = 0; k < kL; ++k) {
            const float phase =
                2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(kL);
            w[k] = 0.5f - 0.5f * static_cast<float>(std::cos(static_cast<double>(phase)));
        }
        return w;
    }();
    return window;
}

// Each kernel runs the candidates side by side in vector lanes, so every lane adds its products in
// exactly the scalar order. Groups are taken in batches that keep about eight accumulators busy:
// enough independent sums to hide the latency of the adds.
#ifndef QUENLO_X86_DISPATCH

void score_portable(const float* x, const float* ref, std::size_t n_groups, float* scores) {
    for (std::size_t j0 = 0; j0 < n_groups * kGroup; j0 += kGroup) {
        float acc[kGroup] = {};
        for (std::size_t m = 0; m < kProducts; ++m) {
            const float r = ref[m];
            const float* xs = x + j0 + 2 * m;
            for (std::size_t l = 0; l < kGroup; ++l) acc[l] += xs[l] * r;
        }
        std::copy_n(acc, kGroup, scores + j0);
    }
}

#else

// SSE: V vectors of four lanes from candidate j0 on.
template <std::size_t V>
void batch_sse(const float* x, const float* ref, std::size_t j0, float* scores) {
    __m128 acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = _mm_setzero_ps();
    const float* xb = x + j0;
    for (std::size_t m = 0; m < kProducts; ++m) {
        const __m128 r = _mm_set1_ps(ref[m]);
        const float* xs = xb + 2 * m;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
            acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(_mm_loadu_ps(xs + 4 * v), r));
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) _mm_storeu_ps(scores + j0 + 4 * v, acc[v]);
}

void score_sse(const float* x, const float* ref, std::size_t n_groups, float* scores) {
    std::size_t g = 0;
    for (; g + 2 <= n_groups; g += 2) batch_sse<8>(x, ref, g * kGroup, scores);
    if (g < n_groups) batch_sse<4>(x, ref, g * kGroup, scores);
}

// AVX: V vectors of eight lanes.
template <std::size_t V>
__attribute__((target("avx"))) inline void batch_avx(const float* x, const float* ref,
                                                     std::size_t j0, float* scores) {
    __m256 acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = _mm256_setzero_ps();
    const float* xb = x + j0;
    for (std::size_t m = 0; m < kProducts; ++m) {
        const __m256 r = _mm256_broadcast_ss(ref + m);
        const float* xs = xb + 2 * m;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
            acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(_mm256_loadu_ps(xs + 8 * v), r));
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) _mm256_storeu_ps(scores + j0 + 8 * v, acc[v]);
}

__attribute__((target("avx"))) void score_avx(const float* x, const float* ref,
                                              std::size_t n_groups, float* scores) {
    std::size_t g = 0;
    for (; g + 4 <= n_groups; g += 4) batch_avx<8>(x, ref, g * kGroup, scores);
    switch (n_groups - g) {
        case 3:
            batch_avx<6>(x, ref, g * kGroup, scores);
            break;
        case 2:
            batch_avx<4>(x, ref, g * kGroup, scores);
            break;
        case 1:
            batch_avx<2>(x, ref, g * kGroup, scores);
            break;
        default:
            break;
    }
}

// AVX-512: V vectors of sixteen lanes, one group each.
template <std::size_t V>
__attribute__((target("avx512f"))) inline void batch_avx512(const float* x, const float* ref,
                                                            std::size_t j0, float* scores) {
    __m512 acc[V];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) acc[v] = _mm512_setzero_ps();
    const float* xb = x + j0;
    for (std::size_t m = 0; m < kProducts; ++m) {
        const __m512 r = _mm512_set1_ps(ref[m]);
        const float* xs = xb + 2 * m;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < V; ++v)
            acc[v] = _mm512_add_ps(acc[v], _mm512_mul_ps(_mm512_loadu_ps(xs + 16 * v), r));
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < V; ++v) _mm512_storeu_ps(scores + j0 + 16 * v, acc[v]);
}

__attribute__((target("avx512f"))) void score_avx512(const float* x, const float* ref,
                                                     std::size_t n_groups, float* scores) {
    std::size_t g = 0;
    for (; g + 8 <= n_groups; g += 8) batch_avx512<8>(x, ref, g * kGroup, scores);
    const std::size_t j0 = g * kGroup;
    switch (n_groups - g) {
        case 7:
            batch_avx512<7>(x, ref, j0, scores);
            break;
        case 6:
            batch_avx512<6>(x, ref, j0, scores);
            break;
        case 5:
            batch_avx512<5>(x, ref, j0, scores);
            break;
        case 4:
            batch_avx512<4>(x, ref, j0, scores);
            break;
        case 3:
            batch_avx512<3>(x, ref, j0, scores);
            break;
        case 2:
            batch_avx512<2>(x, ref, j0, scores);
            break;
        case 1:
            batch_avx512<1>(x, ref, j0, scores);
            break;
        default:
            break;
    }
}

#endif

std::vector<Kernel> detect_kernels() {
    std::vector<Kernel> kernels;
#ifdef QUENLO_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", score_avx512});
    if (__builtin_cpu_supports("avx")) kernels.push_back({"avx", score_avx});
    kernels.push_back({"sse", score_sse});
#else
    kernels.push_back({"portable", score_portable});
#endif
    return kernels;
}

bool all_zero(const float* x, std::size_t n) {
    return std::all_of(x, x + n, [](float v) { return v == 0.0f; });
}

bool all_finite(const float* x, std::size_t n) {
    return std::all_of(x, x + n, [](float v) { return std::isfinite(v); });
}

// The first candidate whose score is strictly greater than every one before it, which is the first
// holding the largest score; NaN never wins.
std::optional<std::size_t> first_best(const float* scores, std::size_t count) {
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < count; ++j) best = scores[j] > best ? scores[j] : best;
    if (!(best > -std::numeric_limits<float>::infinity())) return std::nullopt;
    return static_cast<std::size_t>(std::find(scores, scores + count, best) - scores);
}

// One frame windowed into the output: its first half added to the held overlap and written to
// `out`, its second half held as the next overlap. The buffers never overlap one another, which
// the compiler is told so that it makes vector code of both loops.
void overlap_add(const float* __restrict frame, const float* __restrict window,
                 float* __restrict overlap, float* __restrict out) {
    for (std::size_t k = 0; k < kH; ++k) out[k] = overlap[k] + frame[k] * window[k];
    for (std::size_t k = kH; k < kL; ++k) overlap[k - kH] = frame[k] * window[k];
}

}  // namespace

const std::vector<Kernel>& stretch_kernels::available() {
    static const std::vector<Kernel> kernels = detect_kernels();
    return kernels;
}

TimeStretcher::TimeStretcher(float speed) {
    if (std::isnan(speed)) speed = 1.0f;
    speed_ = static_cast<double>(std::clamp(speed, 0.5f, 2.0f));
    pass_through_ = std::fabs(speed_ - 1.0) < 0.01;
    input_.assign(kS, 0.0f);  // stream indices 0..239 are silence
    position_ = static_cast<double>(kS);
    if (!pass_through_) {
        search_.assign(kRegion, 0.0f);
        reference_.assign(kProducts, 0.0f);
        scores_.assign(kMaxGroups * stretch_kernels::kGroup, 0.0f);
    }
}

std::vector<float> TimeStretcher::push(std::span<const float> samples) {
    std::vector<float> out;
    if (!pass_through_)
        out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) / speed_) + kH);
    push(samples, out);
    return out;
}

void TimeStretcher::push(std::span<const float> samples, std::vector<float>& out) {
    if (pass_through_) {
        out.insert(out.end(), samples.begin(), samples.end());
        return;
    }
    // Compact lazily, so one long push costs no repeated moves of what it holds.
    if (begin_ > 0 && begin_ >= input_.size() / 2) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
    }
    input_.insert(input_.end(), samples.begin(), samples.end());
    run_frames(out);
}

std::vector<float> TimeStretcher::finish() {
    std::vector<float> out;
    finish(out);
    return out;
}

void TimeStretcher::finish(std::vector<float>& out) {
    if (pass_through_) return;
    input_.insert(input_.end(), 2 * kL, 0.0f);
    run_frames(out);
    out.insert(out.end(), overlap_.begin(), overlap_.end());
    overlap_.fill(0.0f);
    input_offset_ += held();
    input_.clear();
    begin_ = 0;
}

std::optional<std::size_t> TimeStretcher::best_start(const float* x, std::size_t count,
                                                     const float* ref) {
    // Against silence every product is a zero, and so is every score: the first candidate wins.
    const std::size_t span = count + kL - 2;  // the samples the candidates read
    if ((all_zero(ref, kProducts) && all_finite(x, span)) ||
        (all_zero(x, span) && all_finite(ref, kProducts)))
        return 0;
    const std::size_t groups = (count + kGroup - 1) / kGroup;
    stretch_kernels::available().front().score(x, ref, groups, scores_.data());
    return first_best(scores_.data(), count);
}

void TimeStretcher::run_frames(std::vector<float>& out) {
    const auto& window = hann();
    for (;;) {
        const double rounded = std::round(position_);
        const std::uint64_t u = rounded < 0 ? 0 : static_cast<std::uint64_t>(rounded);
        std::uint64_t needed = u + kL + kS;
        if (previous_) needed = std::max(needed, *previous_ + kH + kL);
        if (input_offset_ + held() < needed) return;

        std::uint64_t c = u;
        if (previous_) {
            const std::uint64_t p = *previous_ + kH;
            const std::uint64_t first = std::max(u < kS ? 0 : u - kS, input_offset_);
            const auto count = static_cast<std::size_t>(u + kS - first + 1);
            const std::size_t span = count + kL - 2;
            std::copy_n(at(first), span, search_.begin());
            std::fill(search_.begin() + static_cast<std::ptrdiff_t>(span), search_.end(), 0.0f);
            const float* ref = at(p);
            for (std::size_t m = 0; m < kProducts; ++m) reference_[m] = ref[2 * m];
            if (auto j = best_start(search_.data(), count, reference_.data())) c = first + *j;
        }

        const std::size_t end = out.size();
        out.resize(end + kH);
        overlap_add(at(c), window.data(), overlap_.data(), out.data() + end);
        previous_ = c;
        position_ += speed_ * static_cast<double>(kH);

        const double pos = std::trunc(position_) - static_cast<double>(kS);
        const std::uint64_t keep = std::min(pos > 0 ? static_cast<std::uint64_t>(pos) : 0, c);
        if (keep > input_offset_) {
            begin_ += static_cast<std::size_t>(keep - input_offset_);
            input_offset_ = keep;
        }
    }
}

std::vector<float> time_stretch(std::span<const float> samples, float speed) {
    TimeStretcher stretcher(speed);
    const double target = std::round(static_cast<double>(samples.size()) / stretcher.speed());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(target) + 4 * kL);
    // The whole result is written into fresh memory; without large pages its first touch costs
    // a page fault per 4 KiB, which can double the time of the frame loop itself.
    platform::prefer_large_pages(out.data(), out.capacity() * sizeof(float));
    // Pushed in pieces so the stretcher holds only a few thousand samples at a time.
    constexpr std::size_t kPiece = 1 << 14;
    for (std::size_t at = 0; at < samples.size(); at += kPiece)
        stretcher.push(samples.subspan(at, std::min(kPiece, samples.size() - at)), out);
    stretcher.finish(out);
    if (std::fabs(speed - 1.0f) >= 0.01f && static_cast<double>(out.size()) >= target)
        out.resize(static_cast<std::size_t>(target));
    return out;
}

}  // namespace quenlo
