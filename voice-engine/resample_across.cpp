// The sums across of processors with AVX-512, where a period has many rows, as from 44.1 kHz:
// columns of the input made once for a tile of sixteen periods (columns_avx512), then each row's
// sixteen outputs summed across them side by side (across_avx512).
#include "voice-engine/resample_internal.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quenlo::resampling {

#ifdef QUENLO_X86_DOTS

// Fills `rows` rows of columns: entry j of row d is x[d + j × q]. Returns the largest |entry|,
// NaN where one is NaN. Sixteen rows at a time, by transposing the sixteen runs of input that
// give them.
__attribute__((target("avx512f"))) double columns_avx512(const float* x, std::int64_t q,
                                                         std::size_t rows, double* wide,
                                                         float* narrow) {
    // Zero is a sound start because magnitudes are never below it, and for the same reason the
    // lanes that a short last group leaves at zero can't raise the result.
    __m512 largest = _mm512_setzero_ps();
    __mmask16 nan = 0;
    for (std::size_t d0 = 0; d0 < rows; d0 += 16) {
        const std::size_t count = std::min<std::size_t>(16, rows - d0);
        // A short last group loads only its own entries, so nothing past the last row's samples is
        // read: with 20 rows the second pass has d0 = 16, count = 4 and mask 0xf, and the other
        // twelve lanes are zero.
        const auto lanes = static_cast<__mmask16>(count == 16 ? 0xffff : (1u << count) - 1);
        __m512 r[16];
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            // Run j starts q samples after run j − 1, so r[j] holds entry j of sixteen successive
            // rows, and the transpose below turns runs into rows.
            r[j] = _mm512_maskz_loadu_ps(lanes, x + d0 + j * q);
            // The maximum instruction returns its second operand when either one is NaN, so a NaN
            // gets in here but is dropped again by the next ordinary value. That is why NaNs are
            // gathered apart, in a mask that keeps them.
            largest = _mm512_maskz_max_ps(0xffff, largest, _mm512_abs_ps(r[j]));
            // A value is unordered with itself only when it is NaN.
            nan = static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(r[j], r[j], _CMP_UNORD_Q));
        }
        // Pairs of floats, then pairs of pairs, within each 128-bit lane: b[4g + c] holds, in
        // lane L, entries 4g .. 4g + 3 of row 4L + c.
        __m512 a[16], b[16];
#pragma GCC unroll 8
        for (int j = 0; j < 16; j += 2) {
            // In lane L, with j = 0, the low unpack gives entries 0 and 1 of row 4L followed by
            // entries 0 and 1 of row 4L + 1; the high unpack gives the same for rows 4L + 2 and 4L
            // + 3.
            a[j] = _mm512_maskz_unpacklo_ps(0xffff, r[j], r[j + 1]);
            a[j + 1] = _mm512_maskz_unpackhi_ps(0xffff, r[j], r[j + 1]);
        }
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            // The casts convert nothing: they let two neighbouring floats move as one 64-bit unit.
            const __m512d p0 = _mm512_castps_pd(a[4 * g]), p1 = _mm512_castps_pd(a[4 * g + 1]);
            const __m512d p2 = _mm512_castps_pd(a[4 * g + 2]), p3 = _mm512_castps_pd(a[4 * g + 3]);
            b[4 * g] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xff, p0, p2));
            b[4 * g + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xff, p0, p2));
            b[4 * g + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xff, p1, p3));
            b[4 * g + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xff, p1, p3));
        }
        // Then the 128-bit lanes: row 4L + c gathers lane L of b[c], b[4 + c], b[8 + c], b[12 + c].
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            // Selector 0x44 takes lanes 0 and 1 of both operands and 0xee takes lanes 2 and 3, so
            // e0 and e2 carry rows c and 4 + c, e1 and e3 rows 8 + c and 12 + c.
            const __m512 e0 = _mm512_maskz_shuffle_f32x4(0xffff, b[c], b[4 + c], 0x44);
            const __m512 e1 = _mm512_maskz_shuffle_f32x4(0xffff, b[c], b[4 + c], 0xee);
            const __m512 e2 = _mm512_maskz_shuffle_f32x4(0xffff, b[8 + c], b[12 + c], 0x44);
            const __m512 e3 = _mm512_maskz_shuffle_f32x4(0xffff, b[8 + c], b[12 + c], 0xee);
            // Selector 0x88 picks lanes 0 and 2 of each operand, 0xdd lanes 1 and 3. Row c, for
            // instance, becomes lane 0 of b[c], b[4 + c], b[8 + c] and b[12 + c], which are its
            // entries 0 .. 15 in order.
            const __m512 row[4] = {_mm512_maskz_shuffle_f32x4(0xffff, e0, e2, 0x88),
                                   _mm512_maskz_shuffle_f32x4(0xffff, e0, e2, 0xdd),
                                   _mm512_maskz_shuffle_f32x4(0xffff, e1, e3, 0x88),
                                   _mm512_maskz_shuffle_f32x4(0xffff, e1, e3, 0xdd)};
#pragma GCC unroll 4
            for (int l = 0; l < 4; ++l) {
                const std::size_t d =
                    d0 + 4 * static_cast<std::size_t>(l) + static_cast<std::size_t>(c);
                // The caller's buffers are sized for 16 × rows entries, so the empty rows of a
                // short last group must not be stored: with 20 rows, d = 20 .. 31 are skipped.
                if (d >= rows) continue;
                // The aligned stores need both buffers to start on a 64-byte boundary; a row is 64
                // bytes of floats or 128 bytes of doubles, so later rows then stay aligned too.
                _mm512_store_ps(narrow + 16 * d, row[l]);
                _mm512_store_pd(wide + 16 * d, _mm512_maskz_cvtps_pd(0xff, low_half(row[l])));
                _mm512_store_pd(
                    wide + 16 * d + 8,
                    _mm512_maskz_cvtps_pd(0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(
                                                    0xf, _mm512_castps_pd(row[l]), 1))));
            }
        }
    }
    alignas(64) float most[16];
    _mm512_store_ps(most, largest);
    // A NaN returned here makes the caller's turn_bound NaN, and then no output that needs the
    // slope's correction counts as settled.
    return nan ? std::numeric_limits<double>::quiet_NaN() : *std::max_element(most, most + 16);
}

namespace {

// Writes the outputs of `run` whose position confirms the taps expected and whose result is
// settled, as interior_avx512 does; returns the number of the others, whose j it writes to
// misfits.
template <std::size_t Taps>
__attribute__((target("avx512f"), noinline)) std::size_t across_avx512_of(const Across& run,
                                                                          std::size_t* misfits) {
    // With Taps nonzero the count is a compile-time constant, so the loops below have fixed
    // lengths; 0 stands for a count known only at run time.
    const std::size_t taps = Taps ? Taps : run.taps;
    // There must be at least one whole block, since the first tap of each lane is loaded below
    // without a test; the caller's check against kMain ensures it.
    const std::size_t blocks = taps / lanes::kMain;
    const double* const wide = run.wide;
    const float* const narrow = run.narrow;
    const double* const h = run.h;
    const float* const slope = run.slope;
    const __m512d zero = _mm512_setzero_pd();

    __m512d eps[2];
    __mmask8 fits[2];
    for (int half = 0; half < 2; ++half) {
        const __m512d j =
            _mm512_add_pd(_mm512_set1_pd(8.0 * half), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
        const __m512d m =
            _mm512_add_pd(_mm512_set1_pd(static_cast<double>(run.m0)),
                          _mm512_mul_pd(j, _mm512_set1_pd(static_cast<double>(run.dm))));
        // This is the formula's own rounded quotient, computed from the output's index for each
        // lane. Stepping t by a constant would gather other roundings and give another eps.
        const __m512d t = _mm512_div_pd(
            _mm512_add_pd(_mm512_set1_pd(static_cast<double>(run.i0)),
                          _mm512_mul_pd(j, _mm512_set1_pd(static_cast<double>(run.di)))),
            _mm512_set1_pd(run.ratio));
        // Subtracted in the same order as in resample_into's run, m first and then frac, so that
        // eps comes out the same for the same t.
        eps[half] = _mm512_sub_pd(_mm512_sub_pd(t, m), _mm512_set1_pd(run.frac));
        const __m512d first =
            _mm512_maskz_roundscale_pd(0xff, _mm512_sub_pd(t, _mm512_set1_pd(run.half)),
                                       _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
        const __m512d last =
            _mm512_maskz_roundscale_pd(0xff, _mm512_add_pd(t, _mm512_set1_pd(run.half)),
                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        // The row was cut to taps a .. b for the ideal position m + frac. Where the rounding of t
        // pushes t − half or t + half across an integer, the output has one tap more or less than
        // the row, and its lane is left to the caller.
        fits[half] = _mm512_mask_cmp_pd_mask(
            _mm512_cmp_pd_mask(first, _mm512_add_pd(m, _mm512_set1_pd(static_cast<double>(run.a))),
                               _CMP_EQ_OQ),
            last, _mm512_add_pd(m, _mm512_set1_pd(static_cast<double>(run.b))), _CMP_EQ_OQ);
    }

    __m512d sum[2];
    {
        // Lane l + 8q of dot_avx512 takes taps l + 8q + 32u, and lanes 0..7 the taps past the
        // whole blocks, eight apart; then (l, l + 8, l + 16, l + 24) are added and the eight l
        // in a tree.
        // The tree's pairs (l, l + 1) for even l, each added as soon as both are made, so that
        // fewer sums wait in registers.
        __m512d paired[2][4];
#pragma GCC unroll 1
        // The order of these additions decides the last bits of the double sums, so regrouping
        // them is not a harmless change, unlike in the slope's sum further down.
        for (std::size_t even = 0; even < 8; even += 2) {
            __m512d folded[2][2];
#pragma GCC unroll 2
            for (std::size_t e = 0; e < 2; ++e) {
                const std::size_t l = even + e;
                __m512d acc[2][4];
#pragma GCC unroll 4
                for (std::size_t q = 0; q < 4; ++q) {
                    const std::size_t lane = l + 8 * q;
                    __m512d hv = _mm512_set1_pd(h[lane]);
                    // a0 gathers outputs 0 .. 7 and a1 outputs 8 .. 15; one coefficient serves all
                    // sixteen, as they share the row.
                    __m512d a0 = _mm512_mul_pd(_mm512_load_pd(wide + 16 * lane), hv);
                    __m512d a1 = _mm512_mul_pd(_mm512_load_pd(wide + 16 * lane + 8), hv);
#pragma GCC unroll 8
                    for (std::size_t k = lane + lanes::kMain; k < lanes::kMain * blocks;
                         k += lanes::kMain) {
                        hv = _mm512_set1_pd(h[k]);
                        a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_load_pd(wide + 16 * k), hv));
                        a1 =
                            _mm512_add_pd(a1, _mm512_mul_pd(_mm512_load_pd(wide + 16 * k + 8), hv));
                    }
                    // With 123 taps there are 3 blocks, 96 taps, and 27 left over: l = 0, 1 and 2
                    // take four more each (96, 104, 112, 120 for l = 0) and l = 3 .. 7 take three.
                    if (q == 0) {
#pragma GCC unroll 8
                        for (std::size_t k = lanes::kMain * blocks + l; k < taps; k += 8) {
                            hv = _mm512_set1_pd(h[k]);
                            a0 =
                                _mm512_add_pd(a0, _mm512_mul_pd(_mm512_load_pd(wide + 16 * k), hv));
                            a1 = _mm512_add_pd(
                                a1, _mm512_mul_pd(_mm512_load_pd(wide + 16 * k + 8), hv));
                        }
                    }
                    acc[0][q] = a0;
                    acc[1][q] = a1;
                }
#pragma GCC unroll 2
                for (int half = 0; half < 2; ++half)
                    folded[half][e] = _mm512_add_pd(_mm512_add_pd(acc[half][0], acc[half][1]),
                                                    _mm512_add_pd(acc[half][2], acc[half][3]));
            }
#pragma GCC unroll 2
            for (int half = 0; half < 2; ++half)
                paired[half][even / 2] = _mm512_add_pd(folded[half][0], folded[half][1]);
        }
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            const __m512d* v = paired[half];
            // Adding +0 turns a sum of −0 into +0 and changes no other value.
            sum[half] = _mm512_add_pd(
                _mm512_add_pd(_mm512_add_pd(v[0], v[1]), _mm512_add_pd(v[2], v[3])), zero);
        }
    }

    __mmask8 turned[2], settled[2];
    bool any_turned = false;
    for (int half = 0; half < 2; ++half) {
        // Where eps is exactly zero the plain sum already is the result, the same choice that run
        // makes between plain and turned.
        turned[half] = _mm512_mask_cmp_pd_mask(fits[half], eps[half], zero, _CMP_NEQ_UQ);
        any_turned = any_turned || turned[half] != 0;
        // The difference of a value with itself is 0 when it is finite and NaN when it is infinite
        // or NaN, so this accepts finite sums only.
        settled[half] = _mm512_cmp_pd_mask(_mm512_sub_pd(sum[half], sum[half]), zero, _CMP_EQ_OQ);
    }
    __m256 values[2] = {_mm512_maskz_cvtpd_ps(0xff, sum[0]), _mm512_maskz_cvtpd_ps(0xff, sum[1])};
    if (any_turned) {
        // The slope's sum in any order, four sums whose chains of additions overlap.
        __m512 c[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                       _mm512_setzero_ps()};
#pragma GCC unroll 128
        // The fused step adds the unrounded product, as turn_bound assumes when it counts only the
        // roundings of the additions. Single precision handles sixteen outputs per vector here,
        // where the double sums need two vectors.
        for (std::size_t k = 0; k < taps; ++k)
            c[k % 4] = _mm512_fmadd_ps(_mm512_load_ps(narrow + 16 * k), _mm512_set1_ps(slope[k]),
                                       c[k % 4]);
        const __m512 all = _mm512_add_ps(_mm512_add_ps(c[0], c[1]), _mm512_add_ps(c[2], c[3]));
        const __m512d turn_sum[2] = {
            _mm512_maskz_cvtps_pd(0xff, low_half(all)),
            _mm512_maskz_cvtps_pd(0xff, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(
                                            0xf, _mm512_castps_pd(all), 1)))};
        const __m512d bound = _mm512_set1_pd(run.turn_bound);
        // The row was made for frac but the output sits at frac + eps, so the result is the sum
        // less eps times the slope's sum. The slope's sum is known only to within the bound, so
        // the result is computed at both ends of that range. Rounding to float keeps order: if
        // both ends give the same float, so does whatever lies between. With eps 1e-10 and a bound
        // of 1e-4 the ends are 2e-14 apart, against about 6e-8 between floats just above 0.5, so
        // they rarely differ. For a negative eps the ends swap places, which does no harm.
        for (int half = 0; half < 2; ++half) {
            const __m512d below = _mm512_add_pd(
                _mm512_sub_pd(sum[half],
                              _mm512_mul_pd(eps[half], _mm512_sub_pd(turn_sum[half], bound))),
                zero);
            const __m512d above = _mm512_add_pd(
                _mm512_sub_pd(sum[half],
                              _mm512_mul_pd(eps[half], _mm512_add_pd(turn_sum[half], bound))),
                zero);
            const __m256 low = _mm512_maskz_cvtpd_ps(0xff, below),
                         high = _mm512_maskz_cvtpd_ps(0xff, above);
            // This compares bits, not values, so +0 and −0 would differ; the zero added to both
            // ends above prevents that for exact zeros.
            const auto same = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_castps_si256(low), _mm256_castps_si256(high)))));
            // Two equal infinities or NaNs would pass the comparison of bits, so both ends must be
            // finite as well.
            const __mmask8 finite =
                _mm512_cmp_pd_mask(_mm512_sub_pd(below, below), zero, _CMP_EQ_OQ) &
                _mm512_cmp_pd_mask(_mm512_sub_pd(above, above), zero, _CMP_EQ_OQ);
            // Lanes that are not turned keep the verdict on their plain sum; turned ones need both
            // ends to agree.
            settled[half] = static_cast<__mmask8>((settled[half] & ~turned[half]) |
                                                  (turned[half] & same & finite));
            values[half] = low_half(_mm512_mask_blend_ps(
                turned[half], _mm512_castps256_ps512(values[half]), _mm512_castps256_ps512(low)));
        }
    }
    std::size_t misfit_count = 0;
    float* const out = run.out + run.i0;
    const std::uint64_t step = run.di;
    // All sixteen are done, so they can be written without tests; neighbouring outputs of a row
    // lie run.di apart in the output.
    if ((fits[0] & settled[0]) == 0xff && (fits[1] & settled[1]) == 0xff) {
        alignas(64) float v[16];
        _mm256_store_ps(v, values[0]);
        _mm256_store_ps(v + 8, values[1]);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) out[j * step] = v[j];
        return 0;
    }
    // Outputs that are not done are left unwritten and their j listed in rising order. The caller
    // adds each j to the tile's first period and computes that output through run, so misfits
    // needs room for sixteen.
    for (int half = 0; half < 2; ++half) {
        const auto done = static_cast<__mmask8>(fits[half] & settled[half]);
        alignas(32) float v[8];
        _mm256_store_ps(v, values[half]);
        for (std::size_t o = 0; o < 8; ++o) {
            const std::size_t j = 8 * static_cast<std::size_t>(half) + o;
            if (done >> o & 1)
                out[j * step] = v[o];
            else
                misfits[misfit_count++] = j;
        }
    }
    return misfit_count;
}

}  // namespace

// Needs columns aligned to 64 bytes, at least kMain taps, and all sixteen places i0 + j × di
// within the output.
__attribute__((target("avx512f"))) std::size_t across_avx512(const Across& run,
                                                             std::size_t* misfits) {
    // The counts follow from the kernel's reach: a span of 2 × half holds one of two neighbouring
    // numbers of whole samples, depending on frac. From 44.1 to 24 kHz half is about 61.89, giving
    // 123 taps at frac 0 (−61 .. 61) and 124 at frac 0.5 (−61 .. 62). When the rate goes up half
    // is about 33.68, giving 67 or 68. Other ratios take the general version, with the same
    // arithmetic.
    switch (run.taps) {
        case 123:
            return across_avx512_of<123>(run, misfits);
        case 124:
            return across_avx512_of<124>(run, misfits);
        case 67:
            return across_avx512_of<67>(run, misfits);
        case 68:
            return across_avx512_of<68>(run, misfits);
        default:
            return across_avx512_of<0>(run, misfits);
    }
}

#endif

}  // namespace quenlo::resampling
