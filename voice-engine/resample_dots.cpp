// One output at a time: the dot of its taps with its kernel row, in plain code, AVX2 and AVX-512,
// each following the lane order of resample_internal.h to the letter; and where outputs sit, in
// plain code and AVX2. dots() and placer() choose among them for the processor.
#include "voice-engine/resample_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlo::resampling {

namespace {

// The lane order in plain code.
template <bool Turned>
double dot_plain(const float* x, const double* h, const float* slope, std::size_t n, double eps) {
    // Lanes that no tap reaches stay +0 and add nothing in the folds, so a row shorter than 32
    // needs no fold of its own.
    double a[lanes::kMain] = {}, b[lanes::kSlope] = {};
    std::size_t k = 0;
    // Whole blocks only: with n = 77, taps 0..63 go here in two blocks and 13 are left for the
    // loop below.
    for (; k + lanes::kMain <= n; k += lanes::kMain) {
        for (std::size_t l = 0; l < lanes::kMain; ++l) {
            const double xk = x[k + l];
            a[l] += xk * h[k + l];
            // The slope has half as many lanes, so tap 20 of a block goes to main lane 20 but
            // slope lane 4.
            if constexpr (Turned) b[l % lanes::kSlope] += xk * static_cast<double>(slope[k + l]);
        }
    }
    // Every group starts again at lane 0. Of the 13 taps left when n = 77, 64..71 fill lanes 0..7
    // and 72..76 go to lanes 0..4.
    for (; k < n; k += 8) {
        for (std::size_t l = 0; l < std::min<std::size_t>(8, n - k); ++l) {
            const double xk = x[k + l];
            a[l] += xk * h[k + l];
            if constexpr (Turned) b[l] += xk * static_cast<double>(slope[k + l]);
        }
    }
    // The unturned form never reads slope or eps.
    if constexpr (!Turned) return lanes::fold_main(a);
    return lanes::fold_main(a) - eps * lanes::fold_slope(b);
}

#ifdef QUENLO_X86_DOTS

// acc += x × h over four lanes, and slope_acc += x × slope when Turned.
template <bool Turned>
QUENLO_AVX2 void step4(const float* x, const double* h, const float* slope, __m256d& acc,
                       __m256d& slope_acc) {
    // Widening a float to double is exact. Product and sum are then rounded separately, as in the
    // plain code; a fused multiply-add would round once and could change the last bit.
    const __m256d xv = _mm256_cvtps_pd(_mm_loadu_ps(x));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(xv, _mm256_loadu_pd(h)));
    if constexpr (Turned)
        slope_acc =
            _mm256_add_pd(slope_acc, _mm256_mul_pd(xv, _mm256_cvtps_pd(_mm_loadu_ps(slope))));
}

// step4 over the first `count` (1 to 4) lanes: the masked loads read nothing past them and give
// zeros, whose product +0 leaves a lane as it was.
template <bool Turned>
QUENLO_AVX2 void step4_masked(const float* x, const double* h, const float* slope,
                              std::size_t count, __m256d& acc, __m256d& slope_acc) {
    // Lane l is loaded where count > l: a count of 3 gives −1, −1, −1, 0, and the loads look at
    // the sign bit of each.
    const __m128i m32 =
        _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(count)), _mm_setr_epi32(0, 1, 2, 3));
    const __m256d xv = _mm256_cvtps_pd(_mm_maskload_ps(x, m32));
    // The mask is sign-extended to 64 bits, so −1 stays all ones and its sign bit still selects
    // the double.
    acc = _mm256_add_pd(acc, _mm256_mul_pd(xv, _mm256_maskload_pd(h, _mm256_cvtepi32_epi64(m32))));
    if constexpr (Turned) {
        const __m256d sv = _mm256_cvtps_pd(_mm_maskload_ps(slope, m32));
        slope_acc = _mm256_add_pd(slope_acc, _mm256_mul_pd(xv, sv));
    }
}

// ((v0 + v1) + (v2 + v3)) of one four-lane vector.
QUENLO_AVX2 double tree4(__m256d v) {
    // Swapping neighbours and adding gives v0 + v1 in lane 0 and v2 + v3 in lane 2, the low lane
    // of each half, which are then added.
    const __m256d pairs = _mm256_add_pd(v, _mm256_permute_pd(v, 0x5));
    return _mm_cvtsd_f64(_mm256_castpd256_pd128(pairs)) +
           _mm_cvtsd_f64(_mm256_extractf128_pd(pairs, 1));
}

// Eight vectors of four stand for the 32 main lanes and four for the 16 slope lanes. Which vector
// takes which tap, and the order of the additions at the end, must stay as in dot_plain, since
// floating-point addition gives other bits in another order.
template <bool Turned>
__attribute__((target("avx2"))) double dot_avx2(const float* x, const double* h, const float* slope,
                                                std::size_t n, double eps) {
    // a[q] holds lanes 4q .. 4q + 3, b[q] the slope's.
    __m256d a[8], b[4];
#pragma GCC unroll 8
    // A lane that starts at +0 cannot become −0 by rounded-to-nearest additions, so the +0
    // products of the masked steps leave its bits alone.
    for (auto& v : a) v = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (auto& v : b) v = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + lanes::kMain <= n; k += lanes::kMain) {
#pragma GCC unroll 8
        // For q = 5, taps 20..23 of the block go to a[5], main lanes 20..23, and to b[1], slope
        // lanes 4..7, which is k mod 16.
        for (std::size_t q = 0; q < 8; ++q)
            step4<Turned>(x + k + 4 * q, h + k + 4 * q, slope + k + 4 * q, a[q], b[q % 4]);
    }
    // A group of eight is lanes 0..7, hence a[0] and a[1] each time, not the next vectors in turn.
    for (; k + 8 <= n; k += 8) {
        step4<Turned>(x + k, h + k, slope + k, a[0], b[0]);
        step4<Turned>(x + k + 4, h + k + 4, slope + k + 4, a[1], b[1]);
    }
    // At most 7 taps are left. 7 makes a full step and a masked one of 3; 4 makes one masked step
    // with all its lanes on; 0 loads nothing.
    if (const std::size_t rest = n - k; rest > 4) {
        step4<Turned>(x + k, h + k, slope + k, a[0], b[0]);
        step4_masked<Turned>(x + k + 4, h + k + 4, slope + k + 4, rest - 4, a[1], b[1]);
    } else if (rest > 0) {
        step4_masked<Turned>(x + k, h + k, slope + k, rest, a[0], b[0]);
    }
    // Lanes 8 apart are two vectors apart, so the even vectors make v[0..3] of fold_main and the
    // odd ones v[4..7]. The two tree4 results are the halves of its tree.
    const double sum = tree4(_mm256_add_pd(_mm256_add_pd(a[0], a[2]), _mm256_add_pd(a[4], a[6]))) +
                       tree4(_mm256_add_pd(_mm256_add_pd(a[1], a[3]), _mm256_add_pd(a[5], a[7])));
    if constexpr (!Turned) return sum;
    // The same for fold_slope, where only two lanes meet in each v[l].
    const double sum_slope = tree4(_mm256_add_pd(b[0], b[2])) + tree4(_mm256_add_pd(b[1], b[3]));
    return sum - eps * sum_slope;
}

// Eight floats as doubles.
QUENLO_AVX512 __m512d widen8(__m256 v) { return _mm512_maskz_cvtps_pd(0xff, v); }

template <bool Turned>
QUENLO_AVX512 void step8(const float* x, const double* h, const float* slope, __m512d& acc,
                         __m512d& slope_acc) {
    const __m512d xv = widen8(_mm256_loadu_ps(x));
    acc = _mm512_add_pd(acc, _mm512_mul_pd(xv, _mm512_loadu_pd(h)));
    if constexpr (Turned)
        slope_acc = _mm512_add_pd(slope_acc, _mm512_mul_pd(xv, widen8(_mm256_loadu_ps(slope))));
}

// step8 over the first `count` (below 8) lanes only: the masked loads read nothing past them and
// give zeros, whose product +0 leaves a lane as it was.
template <bool Turned>
QUENLO_AVX512 void step8_masked(const float* x, const double* h, const float* slope,
                                std::size_t count, __m512d& acc, __m512d& slope_acc) {
    // The float mask is an AVX2 vector because mask registers on 256-bit loads need AVX-512VL,
    // while this code asks for AVX-512F alone.
    const __m256i floats = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // One bit a lane: a count of 5 gives 31, the low five bits.
    const auto doubles = static_cast<__mmask8>((1u << count) - 1);
    const __m512d xv = widen8(_mm256_maskload_ps(x, floats));
    acc = _mm512_add_pd(acc, _mm512_mul_pd(xv, _mm512_maskz_loadu_pd(doubles, h)));
    if constexpr (Turned) {
        const __m512d sv = widen8(_mm256_maskload_ps(slope, floats));
        slope_acc = _mm512_add_pd(slope_acc, _mm512_mul_pd(xv, sv));
    }
}

// The eight-lane tree of one vector.
QUENLO_AVX512 double tree8(__m512d v) {
    // Neighbours are added first, then pairs within each half, which leaves (v0 + v1) + (v2 + v3)
    // in lane 0 and the same of v4..v7 in lane 4.
    const __m512d pairs = _mm512_add_pd(v, _mm512_maskz_permute_pd(0xff, v, 0x55));
    const __m512d quads = _mm512_add_pd(pairs, _mm512_maskz_permutex_pd(0xff, pairs, 0x4e));
    double lane[8];
    _mm512_storeu_pd(lane, quads);
    return lane[0] + lane[4];
}

// The scheme of dot_avx2 with vectors twice as wide: a group of eight is now one vector, so the
// tail touches a[0] and b[0] only.
template <bool Turned>
__attribute__((target("avx512f"))) double dot_avx512(const float* x, const double* h,
                                                     const float* slope, std::size_t n,
                                                     double eps) {
    // a[q] holds lanes 8q .. 8q + 7, b[q] the slope's.
    __m512d a[4], b[2];
#pragma GCC unroll 4
    for (auto& v : a) v = _mm512_setzero_pd();
#pragma GCC unroll 2
    for (auto& v : b) v = _mm512_setzero_pd();
    std::size_t k = 0;
    for (; k + lanes::kMain <= n; k += lanes::kMain) {
#pragma GCC unroll 4
        // For q = 3, taps 24..31 go to a[3] and to b[1], slope lanes 8..15.
        for (std::size_t q = 0; q < 4; ++q)
            step8<Turned>(x + k + 8 * q, h + k + 8 * q, slope + k + 8 * q, a[q], b[q % 2]);
    }
    for (; k + 8 <= n; k += 8) step8<Turned>(x + k, h + k, slope + k, a[0], b[0]);
    if (k < n) step8_masked<Turned>(x + k, h + k, slope + k, n - k, a[0], b[0]);
    // Each vector is eight lanes on from the last, so this is fold_main's own order of addition.
    const double sum = tree8(_mm512_add_pd(_mm512_add_pd(a[0], a[1]), _mm512_add_pd(a[2], a[3])));
    if constexpr (!Turned) return sum;
    return sum - eps * tree8(_mm512_add_pd(b[0], b[1]));
}

#endif

// Each position is computed from j, not from the one before, so no rounding error builds up along
// the row. With ratio 0.5, half 2 and last_input 7, output 3 sits at t = 6 with taps 4..7, its
// last cut from 8.
void place_plain(double i0, double stride, std::size_t count, const Filter& f, double last_input,
                 double* t, double* first, double* last) {
    for (std::size_t j = 0; j < count; ++j) {
        t[j] = (i0 + static_cast<double>(j) * stride) / f.ratio;
        first[j] = std::max(std::ceil(t[j] - f.half), 0.0);
        last[j] = std::min(std::floor(t[j] + f.half), last_input);
    }
}

#ifdef QUENLO_X86_DOTS
// Takes the same steps as place_plain in the same order, four outputs at a time.
__attribute__((target("avx2"))) void place_avx2(double i0, double stride, std::size_t count,
                                                const Filter& f, double last_input, double* t,
                                                double* first, double* last) {
    const __m256d ratio = _mm256_set1_pd(f.ratio);
    const __m256d half = _mm256_set1_pd(f.half);
    const __m256d end = _mm256_set1_pd(last_input);
    const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
    const __m256d start = _mm256_set1_pd(i0);
    const __m256d apart = _mm256_set1_pd(stride);
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m256d js = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(j)), steps);
        const __m256d tv = _mm256_div_pd(_mm256_add_pd(start, _mm256_mul_pd(js, apart)), ratio);
        _mm256_storeu_pd(t + j, tv);
        // The rounding direction is given in the instruction, so this is ceil whatever the current
        // rounding mode; the last taps below use floor likewise.
        _mm256_storeu_pd(first + j,
                         _mm256_max_pd(_mm256_round_pd(_mm256_sub_pd(tv, half),
                                                       _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC),
                                       _mm256_setzero_pd()));
        _mm256_storeu_pd(last + j,
                         _mm256_min_pd(_mm256_round_pd(_mm256_add_pd(tv, half),
                                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                       end));
    }
    // The 0 to 3 outputs left go to the plain form, started at their own index: for a count of 10,
    // from i0 + 8 × stride. That start is a whole number held exactly, so they land where the loop
    // would have put them.
    place_plain(i0 + static_cast<double>(j) * stride, stride, count - j, f, last_input, t + j,
                first + j, last + j);
}
#endif

}  // namespace

// The choice is made once, on the first call, and the reference stays valid for the rest of the
// program.
const Dots& dots() {
    static const Dots chosen = [] {
#ifdef QUENLO_X86_DOTS
        // The widest form is asked for first, as a processor with AVX-512 has AVX2 too. The check
        // must come before any call, since these functions use instructions that other processors
        // lack.
        if (__builtin_cpu_supports("avx512f")) return Dots{&dot_avx512<false>, &dot_avx512<true>};
        if (__builtin_cpu_supports("avx2")) return Dots{&dot_avx2<false>, &dot_avx2<true>};
#endif
        return Dots{&dot_plain<false>, &dot_plain<true>};
    }();
    return chosen;
}

PlaceFn placer() {
#ifdef QUENLO_X86_DOTS
    // There is no AVX-512 placement, so processors with AVX-512 take the AVX2 form as well.
    static const PlaceFn chosen = __builtin_cpu_supports("avx2") ? &place_avx2 : &place_plain;
    return chosen;
#else
    return &place_plain;
#endif
}

}  // namespace quenlo::resampling
