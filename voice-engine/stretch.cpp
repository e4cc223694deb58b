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

// The search skips candidates that cannot win, by a bound on their scores that needs no product
// of the frame with the reference. Cut the 480 products into 16 blocks of 30: by Cauchy-Schwarz
// on each block, |score| <= sum over blocks of |frame's block| x |reference's block| (their
// Euclidean lengths). Computed in floats the bound is within 1e-5 of its exact value, and a
// computed score within 3e-5 of the bound above its exact value (480 rounded products and sums),
// so a candidate whose bound, widened by a thousandth, stays below a score already found can
// never be the first best one: its score is not computed at all, and the answer is the same.
constexpr std::size_t kBlocks = 16;
constexpr std::size_t kBlockProducts = kProducts / kBlocks;  // 30
constexpr std::size_t kBlockStep = 2 * kBlockProducts;       // 60 samples between blocks
// Lengths of blocks starting at every sample a candidate's block can start at.
constexpr std::size_t kLengths = kMaxGroups * kGroup + (kBlocks - 1) * kBlockStep;
static_assert(kLengths - 1 + 32 + 14 < kRegion && kLengths - 1 + 48 + 6 < kRegion &&
              kLengths - 1 + 56 + 2 < kRegion);
constexpr float kWiden = 1.001f;
// Below about 1e-19 squares lose their low bits to underflow; this covers that loss.
constexpr float kFloor = 1e-20f;
// Searches with fewer groups than this score them all: the bound would save little.
constexpr std::size_t kBoundedFrom = 8;
// The groups scored first, around the one with the largest bound, to find a score to beat.
constexpr std::size_t kSeedGroups = 4;

// bounds[j] for j < count: the bound on candidate j's score. `squares` is scratch of 4 kRegion
// values, `lengths` of kRegion. Its loops are plain sums over whole arrays, made vector code for
// the processor at hand; the bound's margin covers any order of its sums.
#define QUENLO_SCORE_BOUNDS_BODY                                                              \
    /* s1[t] holds the sum of squares of x[t], x[t + 2] (2 terms), s2 of 4, s4 of 8, s8 of */ \
    /* 16 terms; a block of 30 is s8[t] + s4[t + 32] + s2[t + 48] + s1[t + 56]. */            \
    float* s1 = squares;                                                                      \
    float* s2 = squares + kRegion;                                                            \
    float* s4 = squares + 2 * kRegion;                                                        \
    float* s8 = squares + 3 * kRegion;                                                        \
    for (std::size_t t = 0; t + 2 < kRegion; ++t) s1[t] = x[t] * x[t] + x[t + 2] * x[t + 2];  \
    for (std::size_t t = 0; t + 6 < kRegion; ++t) s2[t] = s1[t] + s1[t + 4];                  \
    for (std::size_t t = 0; t + 14 < kRegion; ++t) s4[t] = s2[t] + s2[t + 8];                 \
    for (std::size_t t = 0; t < kLengths; ++t) s8[t] = s4[t] + s4[t + 16];                    \
    for (std::size_t t = 0; t < kLengths; ++t)                                                \
        lengths[t] = s8[t] + s4[t + 32] + s2[t + 48] + s1[t + 56];                            \
    QUENLO_SQUARE_ROOTS(lengths, kLengths)                                                    \
    float ref_lengths[kBlocks];                                                               \
    float ref_total = 0.0f;                                                                   \
    for (std::size_t b = 0; b < kBlocks; ++b) {                                               \
        float e = 0.0f;                                                                       \
        for (std::size_t m = b * kBlockProducts; m < (b + 1) * kBlockProducts; ++m)           \
            e += ref[m] * ref[m];                                                             \
        ref_lengths[b] = std::sqrt(e);                                                        \
        ref_total += ref_lengths[b];                                                          \
    }                                                                                         \
    for (std::size_t j = 0; j < count; ++j) bounds[j] = 0.0f;                                 \
    for (std::size_t b = 0; b < kBlocks; ++b) {                                               \
        const float r = ref_lengths[b];                                                       \
        const float* q = lengths + b * kBlockStep;                                            \
        for (std::size_t j = 0; j < count; ++j) bounds[j] += q[j] * r;                        \
    }                                                                                         \
    floor = kFloor * (ref_total + 1.0f);

using BoundsFn = void (*)(const float* x, const float* ref, std::size_t count, float* squares,
                          float* lengths, float* bounds, float& floor);

// Every value of v[0, n) replaced by its square root (none is negative).
#define QUENLO_SQUARE_ROOTS(v, n) \
    for (std::size_t t = 0; t < (n); ++t) v[t] = std::sqrt(v[t]);

__attribute__((optimize("O3"))) void score_bounds_portable(const float* x, const float* ref,
                                                           std::size_t count, float* squares,
                                                           float* lengths, float* bounds,
                                                           float& floor) {
    QUENLO_SCORE_BOUNDS_BODY
}

#ifdef QUENLO_X86_DISPATCH
#undef QUENLO_SQUARE_ROOTS
// Whole vectors: the lengths' scratch holds kRegion values, more than kLengths rounded up to 16,
// and the values past kLengths are never negative.
#define QUENLO_SQUARE_ROOTS(v, n)             \
    for (std::size_t t = 0; t < (n); t += 16) \
        _mm512_storeu_ps(v + t, _mm512_maskz_sqrt_ps(0xffff, _mm512_loadu_ps(v + t)));
static_assert((kLengths + 15) / 16 * 16 <= kRegion);

__attribute__((target("avx512f"), optimize("O3"))) void score_bounds_avx512(
    const float* x, const float* ref, std::size_t count, float* squares, float* lengths,
    float* bounds, float& floor){QUENLO_SCORE_BOUNDS_BODY}
#endif
#undef QUENLO_SQUARE_ROOTS

#undef QUENLO_SCORE_BOUNDS_BODY

BoundsFn pick_score_bounds() {
#ifdef QUENLO_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return score_bounds_avx512;
#endif
    return score_bounds_portable;
}

void score_bounds(const float* x, const float* ref, std::size_t count, float* squares,
                  float* lengths, float* bounds, float& floor) {
    static const BoundsFn fn = pick_score_bounds();
    fn(x, ref, count, squares, lengths, bounds, floor);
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
        squares_.assign(4 * kRegion, 0.0f);
        lengths_.assign(kRegion, 0.0f);
        bounds_.assign(kMaxGroups * stretch_kernels::kGroup, 0.0f);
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
    const auto score = stretch_kernels::available().front().score;
    float* scores = scores_.data();
    if (groups < kBoundedFrom) {
        score(x, ref, groups, scores);
        return first_best(scores, count);
    }

    float floor = 0.0f;
    score_bounds(x, ref, count, squares_.data(), lengths_.data(), bounds_.data(), floor);
    std::array<float, kMaxGroups> group_bound{};
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t end = std::min(count, (g + 1) * kGroup);
        group_bound[g] =
            *std::max_element(bounds_.begin() + static_cast<std::ptrdiff_t>(g * kGroup),
                              bounds_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // A bound that is not a number (the input has one) never rules a group out.
    auto ruled_out = [&](std::size_t g, float to_beat) {
        return group_bound[g] * kWiden + floor < to_beat;
    };
    // Scores groups [from, to) in one call, so that their sums run side by side.
    auto score_run = [&](std::size_t from, std::size_t to) {
        score(x + from * kGroup, ref, to - from, scores + from * kGroup);
    };

    const std::size_t top = static_cast<std::size_t>(
        std::max_element(group_bound.begin(),
                         group_bound.begin() + static_cast<std::ptrdiff_t>(groups)) -
        group_bound.begin());
    const std::size_t seed_from = top == 0 ? 0 : std::min(top - 1, groups - kSeedGroups);
    const std::size_t seed_to = seed_from + kSeedGroups;
    score_run(seed_from, seed_to);
    float to_beat = -std::numeric_limits<float>::infinity();
    for (std::size_t j = seed_from * kGroup; j < std::min(count, seed_to * kGroup); ++j)
        to_beat = scores[j] > to_beat ? scores[j] : to_beat;

    // The other groups: each run of groups that may still win is scored, the rest are skipped.
    constexpr float kSkipped = -std::numeric_limits<float>::infinity();
    std::size_t run = groups;  // start of the open run of groups to score, none when = groups
    for (std::size_t g = 0; g <= groups; ++g) {
        const bool seed = g >= seed_from && g < seed_to;
        const bool skip = g < groups && !seed && ruled_out(g, to_beat);
        if (g < groups && !seed && !skip) {
            if (run == groups) run = g;
            continue;
        }
        if (run != groups) {
            score_run(run, g);
            run = groups;
        }
        if (skip) std::fill_n(scores + g * kGroup, kGroup, kSkipped);
    }
    return first_best(scores, count);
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
    return time_stretch(samples, speed, nullptr);
}

std::vector<float> time_stretch(std::span<const float> samples, float speed,
                                const StretchProgress& progress) {
    TimeStretcher stretcher(speed);
    const double target = std::round(static_cast<double>(samples.size()) / stretcher.speed());
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(target) + 4 * kL);
    // The whole result is written into fresh memory; without large pages its first touch costs
    // a page fault per 4 KiB, which can double the time of the frame loop itself.
    platform::prefer_large_pages(out.data(), out.capacity() * sizeof(float));
    // Pushed in pieces so the stretcher holds only a few thousand samples at a time.
    constexpr std::size_t kPiece = 1 << 14;
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, samples.size() - at);
        stretcher.push(samples.subspan(at, n), out);
        if (progress) progress(at + n, samples.size());
    }
    stretcher.finish(out);
    if (std::fabs(speed - 1.0f) >= 0.01f && static_cast<double>(out.size()) >= target)
        out.resize(static_cast<std::size_t>(target));
    return out;
}

}  // namespace quenlo
