// What the resampler's files share: the filter, the fixed lane order of a kernel's sum, the runs of
// outputs that the wide sums take, and the choice, for the processor the program runs on, of the
// dots, the placement and the wide sums. For resample*.cpp alone; callers use audio.h.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quenlo::resampling {

struct Filter {
    double ratio;   // to / from
    double cutoff;  // fc, a fraction of the input's Nyquist band
    double half;    // W, the half-width in input samples
};

// Σ x[k] × h[k] in double precision, less eps × Σ x[k] × slope[k] when Turned. Each product goes
// into a fixed lane: while 32 taps remain, tap k into lane k mod 32 (the slope's into k mod 16);
// then each group of up to 8 into lanes 0..7. The lanes are added in one fixed tree. AVX-512, AVX2
// and plain code follow that scheme to the letter, so every processor gives the same bits.
namespace lanes {

constexpr std::size_t kMain = 32;
constexpr std::size_t kSlope = 16;

inline double tree(const double* v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

inline double fold_main(const double* acc) {
    double v[8];
    for (std::size_t l = 0; l < 8; ++l) v[l] = (acc[l] + acc[8 + l]) + (acc[16 + l] + acc[24 + l]);
    return tree(v);
}

inline double fold_slope(const double* acc) {
    double v[8];
    for (std::size_t l = 0; l < 8; ++l) v[l] = acc[l] + acc[8 + l];
    return tree(v);
}

}  // namespace lanes

// ---- runs of outputs inside the input ----
//
// Most outputs of a row have all their taps inside the input, as many of them at the same place
// relative to m. Such a run is summed eight outputs at a time, from the input widened to double
// once rather than once per tap, so that the eight lane trees are added side by side and no output
// costs a call. The products and additions of the kernel's sum are the dots' own, in the same
// order, except that a lane takes its first product as it is rather than adding it to +0: the two
// differ only where the lane is zero (−0 against +0), and adding +0 to the result makes them agree.
//
// The slope's sum only moves the result by eps × the sum, a few units in the last place of a
// double, so it is taken in single precision, and with it a bound on how far it can lie from the
// dots' sum. The result is a rounding of a monotonic function of that sum; where both ends of the
// bound round to the same float, so does the dots' sum, and that float is the result. The rare
// outputs whose ends round apart, and any that is not finite, are left to the dots.

// Outputs j < count of one row, all of whose taps lie inside the input: output j is i0 + j × di,
// with m = m0 + j × dm, and its taps are m + a .. m + b, the row from h (and slope) on.
struct Interior {
    // The input widened, once for each place within eight that a first tap takes: sample s is
    // x[s % 8][s − base[s % 8]], so that every output's taps can start on a 64-byte boundary.
    const double* const* x;
    const std::int64_t* base;
    const float* input;  // the input itself, sample s at input[s]
    const double* h;     // on a 64-byte boundary
    const float* slope;  // on a 64-byte boundary
    std::size_t taps;    // b − a + 1, at least lanes::kMain
    double turn_bound;   // how far a single-precision slope sum may lie from the dots'
    double ratio, half, frac;
    std::int64_t a, b;
    std::uint64_t i0, di;
    std::int64_t m0, dm;
    std::size_t count;
    float* out;
};

// Sixteen outputs of one row, across: output j is i0 + j × di, with m = m0 + j × dm, and its tap
// k is entry j of row k of the columns, 16 doubles (wide) or floats (narrow) a row. Columns are
// made once for a tile of sixteen periods and serve all its rows, so that output j's sums sit in
// lane j of a vector and no lane tree needs a shuffle.
struct Across {
    const double* wide;  // on a 64-byte boundary, as its rows
    const float* narrow;
    const double* h;
    const float* slope;
    std::size_t taps;  // b − a + 1, at least lanes::kMain
    double turn_bound;
    double ratio, half, frac;
    std::int64_t a, b;
    std::uint64_t i0, di;
    std::int64_t m0, dm;
    float* out;
};

// sums(run, misfits) writes the outputs of `run` whose position confirms the taps expected
// (ceil(t − W) = m + a, floor(t + W) = m + b) and whose result is settled; it writes the indices j
// of the others, which it leaves alone, to misfits and returns their number. widen(x, n, to) sets
// to[k] = x[k] for k < n and returns the largest |x[k]| (NaN where one is NaN).
struct InteriorSums {
    std::size_t (*sums)(const Interior& run, std::size_t* misfits);
    // sums for runs of one row with dm = 2 and di = 1, from one copy (x[0], base[0]).
    std::size_t (*halves)(const Interior& run, std::size_t* misfits);
    double (*widen)(const float* x, std::size_t n, double* to);
    std::size_t (*across)(const Across& run, std::size_t* misfits);
    double (*columns)(const float* x, std::int64_t q, std::size_t rows, double* wide,
                      float* narrow);
};

using DotFn = double (*)(const float*, const double*, const float*, std::size_t, double);

struct Dots {
    DotFn plain;
    DotFn turned;
};

// The dots of this processor: AVX-512, AVX2 or plain code, all giving the same bits.
const Dots& dots();

// Where outputs i = i0 + j × stride, j < count, sit: t = i / r, and their first and last input
// taps, ceil(t − W) and floor(t + W) within 0 .. last_input, as whole numbers held in doubles.
// Exact arithmetic (the indices are whole numbers below 2^53), so the two forms agree to the bit.
using PlaceFn = void (*)(double, double, std::size_t, const Filter&, double, double*, double*,
                         double*);

// The placement of this processor: AVX2 or plain code.
PlaceFn placer();

// The wide sums of this processor, null where it has none (they need AVX-512).
const InteriorSums* interior_sums();

#if defined(__x86_64__) && defined(__GNUC__)
#define QUENLO_X86_DOTS 1

#define QUENLO_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define QUENLO_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// In the AVX-512 code, the zero-masking forms of the conversions and shuffles keep GCC 12 from
// warning of the undefined register their plain forms start from.

// The low eight floats of a vector of sixteen.
QUENLO_AVX512 __m256 low_half(__m512 v) {
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(v), 0));
}

// The sums across tiles and their columns (resample_across.cpp), for interior_sums.
__attribute__((target("avx512f"))) std::size_t across_avx512(const Across& run,
                                                             std::size_t* misfits);
__attribute__((target("avx512f"))) double columns_avx512(const float* x, std::int64_t q,
                                                         std::size_t rows, double* wide,
                                                         float* narrow);
#endif

}  // namespace quenlo::resampling
