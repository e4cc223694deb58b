// The wide sums of processors with AVX-512, for runs of outputs inside the input: eight outputs at
// a time from the input widened once (interior_avx512), and where each output starts two samples
// after the one before, as from 48 kHz, sixteen at a time from one copy of the input
// (halves_avx512). interior_sums() offers them, with the sums across of resample_across.cpp.
#include "voice-engine/resample_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenlo::resampling {

#ifdef QUENLO_X86_DOTS
namespace {

// ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)) of each of eight vectors v, the k-th in lane
// k: tree8 of eight outputs at once.
QUENLO_AVX512 __m512d trees8(const __m512d* v) {
    __m512d pairs[4];
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p)
        pairs[p] = _mm512_add_pd(_mm512_maskz_unpacklo_pd(0xff, v[2 * p], v[2 * p + 1]),
                                 _mm512_maskz_unpackhi_pd(0xff, v[2 * p], v[2 * p + 1]));
    // pairs[p] = [A01 B01 A23 B23 A45 B45 A67 B67] for A = v[2p], B = v[2p + 1].
    const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512d quads[2];
#pragma GCC unroll 2
    for (int p = 0; p < 2; ++p)
        quads[p] = _mm512_add_pd(_mm512_permutex2var_pd(pairs[2 * p], low, pairs[2 * p + 1]),
                                 _mm512_permutex2var_pd(pairs[2 * p], high, pairs[2 * p + 1]));
    // quads[p] = [A0123 B0123 C0123 D0123 A4567 B4567 C4567 D4567] for A .. D = v[4p .. 4p + 3].
    return _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, quads[0], quads[1], 0x44),
                         _mm512_maskz_shuffle_f64x2(0xff, quads[0], quads[1], 0xee));
}

// The first `count` (below 8) lanes of a vector.
QUENLO_AVX512 __mmask8 first_lanes(std::size_t count) {
    return static_cast<__mmask8>(count >= 8 ? 0xff : (1u << count) - 1);
}

// The sums of N outputs that share a row, output o's taps from x[o] (widened) and input[o]:
// main[o] = (a0 + a1) + (a2 + a3) of dot_avx512's accumulators a, and where Turned, turn[o] the
// slope's sum in single precision, eight partial sums to be added.
template <bool Turned, int N>
QUENLO_AVX512 void lanes_avx512(const double* const* x, const float* const* input, const double* h,
                                const float* slope, std::size_t taps, __m512d* main,
                                __m512d* turn) {
    __m512d a[N][4];
    // Each call's loads stay its own: hoisted out across calls, the row would take more
    // registers than there are.
    __asm__ volatile("" ::: "memory");
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const __m512d hv = _mm512_load_pd(h + 8 * q);
#pragma GCC unroll 4
        for (int o = 0; o < N; ++o) a[o][q] = _mm512_mul_pd(_mm512_loadu_pd(x[o] + 8 * q), hv);
    }
    std::size_t k = lanes::kMain;
#pragma GCC unroll 8
    for (; k + lanes::kMain <= taps; k += lanes::kMain) {
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            const __m512d hv = _mm512_load_pd(h + k + 8 * q);
#pragma GCC unroll 4
            for (int o = 0; o < N; ++o)
                a[o][q] =
                    _mm512_add_pd(a[o][q], _mm512_mul_pd(_mm512_loadu_pd(x[o] + k + 8 * q), hv));
        }
    }
    // Then groups of up to eight into lanes 0..7; the last may be short, and its missing lanes
    // load zeros, whose product +0 leaves a lane as it was.
#pragma GCC unroll 4
    for (; k < taps; k += 8) {
        const __mmask8 lanes = first_lanes(taps - k);
        const __m512d hv = _mm512_maskz_load_pd(lanes, h + k);
#pragma GCC unroll 4
        for (int o = 0; o < N; ++o)
            a[o][0] =
                _mm512_add_pd(a[o][0], _mm512_mul_pd(_mm512_maskz_loadu_pd(lanes, x[o] + k), hv));
    }
#pragma GCC unroll 4
    for (int o = 0; o < N; ++o)
        main[o] = _mm512_add_pd(_mm512_add_pd(a[o][0], a[o][1]), _mm512_add_pd(a[o][2], a[o][3]));
    if constexpr (!Turned) return;
    __m512 c[N];
#pragma GCC unroll 4
    for (int o = 0; o < N; ++o) c[o] = _mm512_setzero_ps();
#pragma GCC unroll 16
    for (std::size_t j = 0; j < taps; j += 16) {
        const auto lanes = static_cast<__mmask16>(taps - j >= 16 ? 0xffff : (1u << (taps - j)) - 1);
        const __m512 sv = _mm512_maskz_load_ps(lanes, slope + j);
#pragma GCC unroll 4
        for (int o = 0; o < N; ++o)
            c[o] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(lanes, input[o] + j), sv, c[o]);
    }
#pragma GCC unroll 4
    for (int o = 0; o < N; ++o) {
        const __m512d low = _mm512_maskz_cvtps_pd(0xff, low_half(c[o]));
        const __m512d high = _mm512_maskz_cvtps_pd(
            0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(c[o]), 1)));
        turn[o] = _mm512_add_pd(low, high);
    }
}

// main[o] of lanes_avx512 for N outputs whose taps start 8 samples apart, output o's from x + 8o,
// without the slope: output o takes vector k + o of x with vector k of the row, so a window of N
// vectors of x slides along the row and each vector of x and of the row is loaded once for all N.
template <std::size_t Taps, int N>
QUENLO_AVX512 void slide_avx512(const double* x, const double* h, __m512d* main) {
    constexpr std::size_t kVectors = (Taps + 7) / 8;
    // Vectors of the whole blocks of 32 taps go to accumulator k mod 4, the rest to the first.
    constexpr std::size_t kBlocked = Taps / lanes::kMain * 4;
    constexpr auto kLast = static_cast<__mmask8>(Taps % 8 == 0 ? 0xff : (1u << (Taps % 8)) - 1);
    static_assert(kBlocked >= 4);
    __m512d a[N][4], w[N];
    // The row's loads stay here: hoisted out of the caller's loop, it would take more registers
    // than there are.
    __asm__ volatile("" ::: "memory");
#pragma GCC unroll 4
    for (int o = 0; o < N; ++o) w[o] = _mm512_loadu_pd(x + 8 * o);
#pragma GCC unroll 32
    for (std::size_t k = 0; k < kVectors; ++k) {
        const std::size_t q = k < kBlocked ? k % 4 : 0;
        const __m512d hv = _mm512_load_pd(h + 8 * k);
#pragma GCC unroll 4
        for (int o = 0; o < N; ++o) {
            // The last vector's lanes past the taps are left out, not multiplied by zero: the
            // input there may be anything.
            const __m512d p =
                k + 1 == kVectors ? _mm512_maskz_mul_pd(kLast, w[o], hv) : _mm512_mul_pd(w[o], hv);
            a[o][q] = k < 4 ? p : _mm512_add_pd(a[o][q], p);
            // Held here: left free, the compiler makes each output's sum where it is used,
            // after all the loads, which then no longer fit the registers.
            __asm__("" : "+v"(a[o][q]));
        }
#pragma GCC unroll 3
        for (int o = 0; o + 1 < N; ++o) w[o] = w[o + 1];
        if (k + 1 < kVectors) w[N - 1] = _mm512_loadu_pd(x + 8 * (k + N));
    }
#pragma GCC unroll 4
    for (int o = 0; o < N; ++o)
        main[o] = _mm512_add_pd(_mm512_add_pd(a[o][0], a[o][1]), _mm512_add_pd(a[o][2], a[o][3]));
}

// Eight outputs (the first `count`) of a run, output o's taps from x[o] and input[o]: their
// results as floats, and in `open` the lanes whose result the single-precision slope sum leaves
// unsettled or that are not finite. Outputs Apart apart (2 or 4) whose taps start 8 samples apart
// go in pairs that load what they share once; with Apart = 8, where each output starts 8 samples
// after the one before, in fours; with Apart = 1, neighbours go in pairs.
template <bool Turned, std::size_t Apart>
QUENLO_AVX512 __m256 group_avx512(const double* const* x, const float* const* input,
                                  std::size_t count, const double* h, const float* slope,
                                  std::size_t taps, double turn_bound, __m512d eps,
                                  __mmask8& open) {
    __m512d main[8], turn[8];
    std::size_t o = 0;
    if constexpr (Apart == 1) {
        for (; o + 2 <= count; o += 2)
            lanes_avx512<Turned, 2>(x + o, input + o, h, slope, taps, main + o, turn + o);
    } else if constexpr (Apart == 8) {
        for (; o + 4 <= count; o += 4) {
            const double* xs[4] = {x[o], x[o] + 8, x[o] + 16, x[o] + 24};
            const float* ins[4] = {input[o], input[o] + 8, input[o] + 16, input[o] + 24};
            lanes_avx512<Turned, 4>(xs, ins, h, slope, taps, main + o, turn + o);
        }
    } else if (count == 8) {
        for (std::size_t first = 0; first < 8; first += 2 * Apart) {
#pragma GCC unroll 4
            for (std::size_t k = first; k < first + Apart; ++k) {
                const double* xs[2] = {x[k], x[k] + 8};
                const float* ins[2] = {input[k], input[k] + 8};
                __m512d m2[2], t2[2];
                lanes_avx512<Turned, 2>(xs, ins, h, slope, taps, m2, t2);
                main[k] = m2[0], main[k + Apart] = m2[1];
                if constexpr (Turned) turn[k] = t2[0], turn[k + Apart] = t2[1];
            }
        }
        o = 8;
    }
    for (; o < count; ++o)
        lanes_avx512<Turned, 1>(x + o, input + o, h, slope, taps, main + o, turn + o);
    for (; o < 8; ++o) main[o] = turn[o] = _mm512_setzero_pd();
    const __m512d zero = _mm512_setzero_pd();
    const __m512d sum = _mm512_add_pd(trees8(main), zero);
    // Finite: x − x is 0, not NaN.
    __mmask8 settled = _mm512_cmp_pd_mask(_mm512_sub_pd(sum, sum), zero, _CMP_EQ_OQ);
    __m256 values = _mm512_maskz_cvtpd_ps(0xff, sum);
    if constexpr (Turned) {
        const __m512d turn_sum = trees8(turn);
        const __m512d bound = _mm512_set1_pd(turn_bound);
        const __m512d below = _mm512_add_pd(
            _mm512_sub_pd(sum, _mm512_mul_pd(eps, _mm512_sub_pd(turn_sum, bound))), zero);
        const __m512d above = _mm512_add_pd(
            _mm512_sub_pd(sum, _mm512_mul_pd(eps, _mm512_add_pd(turn_sum, bound))), zero);
        const __m256 low = _mm512_maskz_cvtpd_ps(0xff, below),
                     high = _mm512_maskz_cvtpd_ps(0xff, above);
        const __mmask8 turned = _mm512_cmp_pd_mask(eps, zero, _CMP_NEQ_UQ);
        // Where eps is 0 the slope takes no part; elsewhere both ends must give the same float.
        const __mmask8 same = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_castps_si256(low), _mm256_castps_si256(high)))));
        const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_sub_pd(below, below), zero, _CMP_EQ_OQ) &
                                _mm512_cmp_pd_mask(_mm512_sub_pd(above, above), zero, _CMP_EQ_OQ);
        settled = static_cast<__mmask8>((settled & ~turned) | (turned & same & finite));
        values = low_half(_mm512_mask_blend_ps(turned, _mm512_castps256_ps512(values),
                                               _mm512_castps256_ps512(low)));
    }
    open = static_cast<__mmask8>(~settled);
    return values;
}

// The stores fall on 64-byte boundaries: up to the first one, samples go one by one.
__attribute__((target("avx512f"))) double widen_avx512(const float* x, std::size_t n, double* to) {
    __m512 largest = _mm512_setzero_ps();
    __mmask16 nan = 0;
    double most = 0.0;
    std::size_t k = 0;
    const auto one = [&](std::size_t at) {
        to[at] = x[at];
        nan = static_cast<__mmask16>(nan | std::isnan(x[at]));
        most = std::max(most, std::fabs(to[at]));
    };
    for (; k < n && reinterpret_cast<std::uintptr_t>(to + k) % 64 != 0; ++k) one(k);
    for (; k + 16 <= n; k += 16) {
        const __m512 v = _mm512_loadu_ps(x + k);
        largest = _mm512_maskz_max_ps(0xffff, largest, _mm512_abs_ps(v));
        nan = static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q));
        _mm512_store_pd(to + k, _mm512_maskz_cvtps_pd(0xff, low_half(v)));
        _mm512_store_pd(to + k + 8,
                        _mm512_maskz_cvtps_pd(0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(
                                                        0xf, _mm512_castps_pd(v), 1))));
    }
    for (; k < n; ++k) one(k);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, largest);
    most = std::max(most, static_cast<double>(*std::max_element(lanes, lanes + 16)));
    return nan ? std::numeric_limits<double>::quiet_NaN() : most;
}

// Not inlined: each instantiation's registers are allocated apart from the others'.
template <std::size_t Taps, std::size_t Apart>
__attribute__((target("avx512f"), noinline)) std::size_t interior_avx512_of(const Interior& run,
                                                                            std::size_t* misfits) {
    // The run's fields as values of their own, which the stores of vectors cannot be taken to
    // change.
    const std::size_t taps = Taps ? Taps : run.taps;
    const double* const h = run.h;
    const float* const slope = run.slope;
    const float* const samples = run.input;
    const double bound = run.turn_bound;
    float* const out = run.out + run.i0;
    const std::uint64_t out_step = run.di;
    const std::int64_t apart = run.dm, start0 = run.m0 + run.a;
    std::size_t misfit_count = 0;
    const __m512d steps = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512d ratio = _mm512_set1_pd(run.ratio);
    const __m512d half = _mm512_set1_pd(run.half);
    const __m512d frac = _mm512_set1_pd(run.frac);
    const __m512d a = _mm512_set1_pd(static_cast<double>(run.a));
    const __m512d b = _mm512_set1_pd(static_cast<double>(run.b));
    const __m512d i0 = _mm512_set1_pd(static_cast<double>(run.i0));
    const __m512d di = _mm512_set1_pd(static_cast<double>(run.di));
    const __m512d m0 = _mm512_set1_pd(static_cast<double>(run.m0));
    const __m512d dm = _mm512_set1_pd(static_cast<double>(run.dm));
    // Output j0 + o, for j0 a multiple of eight, starts in the same copy of the input for every
    // j0, 8 × dm samples further on for each eight.
    const double* first_x[8];
    for (std::int64_t o = 0; o < 8; ++o) {
        const std::int64_t start = run.m0 + o * run.dm + run.a;
        first_x[o] = run.x[start % 8] + (start - run.base[start % 8]);
    }
    for (std::size_t j0 = 0; j0 < run.count; j0 += 8) {
        const std::size_t count = std::min<std::size_t>(8, run.count - j0);
        const __m512d j = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(j0)), steps);
        const __m512d m = _mm512_add_pd(m0, _mm512_mul_pd(j, dm));
        const __m512d t = _mm512_div_pd(_mm512_add_pd(i0, _mm512_mul_pd(j, di)), ratio);
        const __m512d eps = _mm512_sub_pd(_mm512_sub_pd(t, m), frac);
        const __m512d first = _mm512_maskz_roundscale_pd(0xff, _mm512_sub_pd(t, half),
                                                         _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
        const __m512d last = _mm512_maskz_roundscale_pd(0xff, _mm512_add_pd(t, half),
                                                        _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __mmask8 placed = _mm512_mask_cmp_pd_mask(
            _mm512_mask_cmp_pd_mask(first_lanes(count), first, _mm512_add_pd(m, a), _CMP_EQ_OQ),
            last, _mm512_add_pd(m, b), _CMP_EQ_OQ);
        __mmask8 fits = placed;
        if (fits != 0) {
            const auto ahead = static_cast<std::int64_t>(j0) * apart;
            const double* x[8];
            const float* input[8];
            for (std::size_t o = 0; o < 8; ++o) {
                x[o] = first_x[o] + ahead;
                input[o] = samples + (start0 + ahead + static_cast<std::int64_t>(o) * apart);
            }
            const bool turned =
                _mm512_mask_cmp_pd_mask(fits, eps, _mm512_setzero_pd(), _CMP_NEQ_UQ) != 0;
            __mmask8 open = 0;
            const __m256 values =
                turned
                    ? group_avx512<true, Apart>(x, input, count, h, slope, taps, bound, eps, open)
                    : group_avx512<false, Apart>(x, input, count, h, slope, taps, bound, eps, open);
            fits = static_cast<__mmask8>(fits & ~open);
            alignas(32) float v[8];
            _mm256_store_ps(v, values);
            float* const to = out + j0 * out_step;
            if (fits == 0xff && out_step == 1) {
                _mm256_storeu_ps(to, values);
            } else {
                for (std::size_t o = 0; o < count; ++o)
                    if (fits >> o & 1) to[o * out_step] = v[o];
            }
        }
        if (fits != first_lanes(count)) {
            for (std::size_t o = 0; o < count; ++o)
                if (!(fits >> o & 1)) misfits[misfit_count++] = j0 + o;
        }
    }
    return misfit_count;
}

// The tap counts of the common rates get code of their own, unrolled: 135 from 48 kHz, 123 and
// 124 from 44.1 kHz, 67 and 68 on the way up.
template <std::size_t Apart>
QUENLO_AVX512 std::size_t interior_avx512_apart(const Interior& run, std::size_t* misfits) {
    switch (run.taps) {
        case 135:
            return interior_avx512_of<135, Apart>(run, misfits);
        case 123:
            return interior_avx512_of<123, Apart>(run, misfits);
        case 124:
            return interior_avx512_of<124, Apart>(run, misfits);
        case 67:
            return interior_avx512_of<67, Apart>(run, misfits);
        case 68:
            return interior_avx512_of<68, Apart>(run, misfits);
        default:
            return interior_avx512_of<0, Apart>(run, misfits);
    }
}

// Where dm is 2, 4 or 8, outputs 8 / dm apart start 8 samples apart and share loads.
__attribute__((target("avx512f"))) std::size_t interior_avx512(const Interior& run,
                                                               std::size_t* misfits) {
    switch (run.dm) {
        case 2:
            return interior_avx512_apart<4>(run, misfits);
        case 4:
            return interior_avx512_apart<2>(run, misfits);
        case 8:
            return interior_avx512_apart<8>(run, misfits);
        default:
            return interior_avx512_apart<1>(run, misfits);
    }
}

// A run of the one row where each output starts two samples after the one before (dm = 2, di =
// 1), from one copy of the input, x[0] from base[0] on: sixteen outputs at a time, as four sets of
// outputs four apart, whose taps start 8 samples apart and share their loads (slide_avx512).
// Where a block's outputs do not all confirm their taps or one needs the slope, and past the last
// whole block, interior_avx512_of sums them.
template <std::size_t Taps>
__attribute__((target("avx512f"), noinline)) std::size_t halves_avx512_of(const Interior& run,
                                                                          std::size_t* misfits) {
    const double* const h = run.h;
    const double* const first_x = run.x[0] + (run.m0 + run.a - run.base[0]);
    float* const out = run.out + run.i0;
    const __m512d zero = _mm512_setzero_pd();
    const __m512d steps = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512d ratio = _mm512_set1_pd(run.ratio);
    const __m512d half = _mm512_set1_pd(run.half);
    const __m512d frac = _mm512_set1_pd(run.frac);
    const __m512d a = _mm512_set1_pd(static_cast<double>(run.a));
    const __m512d b = _mm512_set1_pd(static_cast<double>(run.b));
    const __m512d i0 = _mm512_set1_pd(static_cast<double>(run.i0));
    const __m512d m0 = _mm512_set1_pd(static_cast<double>(run.m0));
    std::size_t misfit_count = 0;
    // Sums the outputs j0 .. j0 + count − 1 the general way.
    const auto rest = [&](std::size_t j0, std::size_t count) {
        Interior part = run;
        part.i0 = run.i0 + j0;
        part.m0 = run.m0 + 2 * static_cast<std::int64_t>(j0);
        part.count = count;
        const std::size_t left = interior_avx512_of<Taps, 4>(part, misfits + misfit_count);
        for (std::size_t e = 0; e < left; ++e) misfits[misfit_count + e] += j0;
        misfit_count += left;
    };
    std::size_t j0 = 0;
    for (; j0 + 16 <= run.count; j0 += 16) {
        // The formula's placement of the sixteen, and whether it confirms the taps with eps 0.
        bool plain = true;
#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
            const __m512d j = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(j0 + 8 * g)), steps);
            const __m512d m = _mm512_add_pd(m0, _mm512_add_pd(j, j));
            const __m512d t = _mm512_div_pd(_mm512_add_pd(i0, j), ratio);
            const __m512d eps = _mm512_sub_pd(_mm512_sub_pd(t, m), frac);
            const __m512d first = _mm512_maskz_roundscale_pd(
                0xff, _mm512_sub_pd(t, half), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
            const __m512d last = _mm512_maskz_roundscale_pd(
                0xff, _mm512_add_pd(t, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
            const __mmask8 fits = _mm512_mask_cmp_pd_mask(
                _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(first, _mm512_add_pd(m, a), _CMP_EQ_OQ),
                                        last, _mm512_add_pd(m, b), _CMP_EQ_OQ),
                eps, zero, _CMP_EQ_OQ);
            plain = plain && fits == 0xff;
        }
        if (!plain) {
            rest(j0, 16);
            continue;
        }
        // main[c + 4u] is output j0 + c + 4u, whose taps start 2c + 8u samples after j0's.
        __m512d main[16];
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            __m512d four[4];
            slide_avx512<Taps, 4>(first_x + 2 * (j0 + static_cast<std::size_t>(c)), h, four);
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) main[c + 4 * u] = four[u];
        }
        __mmask8 open = 0;
        __m256 values[2];
#pragma GCC unroll 2
        for (int g = 0; g < 2; ++g) {
            const __m512d sum = _mm512_add_pd(trees8(main + 8 * g), zero);
            // Finite: x − x is 0, not NaN.
            const __mmask8 settled = _mm512_cmp_pd_mask(_mm512_sub_pd(sum, sum), zero, _CMP_EQ_OQ);
            open = static_cast<__mmask8>(open | ~settled);
            values[g] = _mm512_maskz_cvtpd_ps(0xff, sum);
        }
        if (open != 0) {  // a sum that is not finite: the dots settle it
            rest(j0, 16);
            continue;
        }
        _mm256_storeu_ps(out + j0, values[0]);
        _mm256_storeu_ps(out + j0 + 8, values[1]);
    }
    if (j0 < run.count) rest(j0, run.count - j0);
    return misfit_count;
}

// halves_avx512_of for the tap counts it has code for; 0 where it has none.
__attribute__((target("avx512f"))) std::size_t halves_avx512(const Interior& run,
                                                             std::size_t* misfits) {
    if (run.taps == 135) return halves_avx512_of<135>(run, misfits);
    return interior_avx512(run, misfits);
}

}  // namespace
#endif

const InteriorSums* interior_sums() {
#ifdef QUENLO_X86_DOTS
    static const InteriorSums avx512{&interior_avx512, &halves_avx512, &widen_avx512,
                                     &across_avx512, &columns_avx512};
    static const InteriorSums* chosen = __builtin_cpu_supports("avx512f") ? &avx512 : nullptr;
    return chosen;
#else
    return nullptr;
#endif
}

}  // namespace quenlo::resampling
