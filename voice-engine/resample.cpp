// The resampler: the public calls, the kernel's rows, and resample_into, which takes the outputs
// in tiles and hands each run of them to the dots (resample_dots.cpp) or, on processors with
// AVX-512, to the wide sums (resample_wide.cpp, resample_across.cpp).
#include "voice-engine/audio.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <span>
#include <vector>

#include "voice-engine/resample_internal.h"

namespace quenlo {

namespace {

using resampling::Across;
using resampling::DotFn;
using resampling::Dots;
using resampling::dots;
using resampling::Filter;
using resampling::Interior;
using resampling::interior_sums;
using resampling::InteriorSums;
using resampling::PlaceFn;
using resampling::placer;
namespace lanes = resampling::lanes;

constexpr double kPi = std::numbers::pi;

Filter filter_for(std::uint32_t from_rate, std::uint32_t to_rate) {
    Filter f;
    f.ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    f.cutoff = 0.95 * std::min(f.ratio, 1.0);
    f.half = 32.0 / f.cutoff;
    return f;
}

// The kernel h(d) = fc × sinc(fc × d) × w(d) and its slope h'(d), along a row of taps
// d = j − frac for j = lo .. lo + width − 1. The sines and cosines of the three angles are kept
// for whole j and turned by frac with the angle-sum identities, so a row costs three sine-cosine
// pairs rather than three per tap. At frac 0 a row is the formula's taps exactly.
class KernelRows {
  public:
    KernelRows(const Filter& f, std::int64_t lo, std::int64_t hi)
        : f_(f), lo_(lo), width_(static_cast<std::size_t>(hi - lo + 1)), turns_(6 * width_) {
        for (std::size_t k = 0; k < width_; ++k) {
            const double d = static_cast<double>(lo_ + static_cast<std::int64_t>(k));
            const double y = f.cutoff * d;
            double* a = turns_.data() + 6 * k;
            a[0] = std::sin(kPi * y);
            a[1] = std::cos(kPi * y);
            a[2] = std::cos(kPi * d / f.half);
            a[3] = std::sin(kPi * d / f.half);
            a[4] = std::cos(2.0 * kPi * d / f.half);
            a[5] = std::sin(2.0 * kPi * d / f.half);
        }
    }

    std::int64_t lo() const { return lo_; }
    std::size_t width() const { return width_; }

    // h[k] = h(lo + k − frac) and slope[k] = h'(lo + k − frac), for frac in [0, 1). The slope
    // only ever scales shifts of a few units in the last place of t (below 1e-8 for ten minutes of
    // 48 kHz input), so single precision carries it well enough.
    void row(double frac, double* h, float* slope) const {
        const double fc = f_.cutoff;
        const double w = f_.half;
        const double y = fc * frac;
        const double s0 = std::sin(kPi * y), c0 = std::cos(kPi * y);
        const double s1 = std::sin(kPi * frac / w), c1 = std::cos(kPi * frac / w);
        const double s2 = std::sin(2.0 * kPi * frac / w), c2 = std::cos(2.0 * kPi * frac / w);
        for (std::size_t k = 0; k < width_; ++k) {
            const double* a = turns_.data() + 6 * k;
            const double d = static_cast<double>(lo_ + static_cast<std::int64_t>(k)) - frac;
            const double sin_d = a[0] * c0 - a[1] * s0;  // sin(π fc d)
            const double cos_d = a[1] * c0 + a[0] * s0;
            const double cos_w = a[2] * c1 + a[3] * s1;  // cos(π d / W)
            const double sin_w = a[3] * c1 - a[2] * s1;
            const double cos_w2 = a[4] * c2 + a[5] * s2;  // cos(2π d / W)
            const double sin_w2 = a[5] * c2 - a[4] * s2;
            const double window = 0.42 + 0.5 * cos_w + 0.08 * cos_w2;
            const double window_slope = -(0.5 * kPi / w) * sin_w - (0.16 * kPi / w) * sin_w2;
            double sinc = 1.0, sinc_slope = 0.0;
            if (d != 0.0) {
                sinc = sin_d / (kPi * (fc * d));
                sinc_slope = (cos_d - sinc) / d;
            }
            h[k] = fc * sinc * window;
            slope[k] = static_cast<float>(fc * (sinc_slope * window + sinc * window_slope));
        }
    }

  private:
    Filter f_;
    std::int64_t lo_;
    std::size_t width_;
    std::vector<double> turns_;  // per tap: sin, cos of π fc j; cos, sin of π j / W and 2π j / W
};

// How far a single-precision sum of the `taps` exact products x[k] × slope[k], taken in any
// order, and the dots' double-precision sum of them can each lie from the exact sum, together,
// for |x[k]| <= largest and Σ|slope[k]| = slope_size: each rounding of a sum of n terms moves it by
// at most n units of its last place (2^-24, 2^-53) of Σ|x[k] × slope[k]|, plus 2^-149 for each
// rounding below the normal range, while n × 2^-24 is small; both are doubled here, which covers
// the roundings of the bound and of the sum's ends.
double turn_bound(std::size_t taps, double largest, double slope_size) {
    if (taps > 4096) return std::numeric_limits<double>::infinity();
    const auto n = static_cast<double>(taps);
    return 2.0 * (n * (0x1p-24 + 0x1p-53) * largest * slope_size + n * 0x1p-149);
}

// Rows of kernel held at once: about 0.75 MB, so a group of them stays in the core's cache.
constexpr std::size_t kRowBudget = std::size_t{1} << 16;

// Input samples that one tile of outputs spans, about 128 KB.
constexpr std::uint64_t kTileInput = 32768;

// Outputs placed at once.
constexpr std::size_t kBatch = 256;

// Input samples that one tile of the wide sums spans, widened to 32 KB: a copy stays in the
// nearest cache, and its memory, kept by the allocator between calls, costs no page faults.
constexpr std::uint64_t kWideTileInput = 4096;

// Rows from which tiles are summed across.
constexpr std::uint64_t kAcrossRows = 16;

// Values from a 64-byte boundary, in memory kept for the next take.
template <class T>
class Aligned {
  public:
    T* take(std::size_t count) {
        store_.resize(count + 64 / sizeof(T));
        const auto offset = reinterpret_cast<std::uintptr_t>(store_.data()) % 64;
        return store_.data() + (64 - offset) % 64 / sizeof(T);
    }

  private:
    std::vector<T> store_;
};

// Fills out[0 .. out.size()) with the formula's outputs for the whole input x.
//
// Output i sits at t = i / r input samples. With the ratio in lowest terms Q / P, i × Q = m × P + p
// puts it at m + p / P, and the phase p depends on i mod P alone; so the kernel of each residue
// c = i mod P is one row, made once and used for i = c, c + P, c + 2P, .... The formula's t is a
// rounded quotient that strays from m + p / P by a few units of its last place, which moves the
// kernel by eps = t − m − p / P; the row's slope carries that to first order (the second order is
// below 1e-18). Rows are made in groups that fit the budget, so memory stays bounded whatever P is.
//
// Outputs are taken in tiles of whole periods of P, as many as span about kTileInput input
// samples. Within a tile each row serves all its outputs one after the other, while the row stays
// in the nearest cache and the tile's input in the next; where a period alone spans more than the
// tile, its outputs go in order. Each batch is placed first, apart from the sums, so that the
// divisions overlap.
void resample_into(std::span<const float> x, std::uint32_t from_rate, std::uint32_t to_rate,
                   std::span<float> out) {
    if (out.empty()) return;
    const Filter f = filter_for(from_rate, to_rate);
    const auto n = static_cast<std::int64_t>(x.size());
    const std::uint64_t total = out.size();
    // Taps of output i relative to its m lie in ceil(t − W) − m .. floor(t + W) − m, with t − m in
    // [0, 1] give or take the rounding of t; one more tap each side absorbs the rounding of t ± W.
    // They also lie inside the input, which matters where W is long beside it.
    const auto last_m = static_cast<std::int64_t>(static_cast<double>(total - 1) / f.ratio) + 1;
    const KernelRows kernel(
        f, std::max(static_cast<std::int64_t>(std::ceil(-f.half)) - 1, -last_m - 1),
        std::min(static_cast<std::int64_t>(std::floor(f.half)) + 2, n));
    const std::size_t width = kernel.width();
    const std::uint32_t g = std::gcd(from_rate, to_rate);
    const std::uint64_t P = to_rate / g;
    const std::uint64_t Q = from_rate / g;
    const std::uint64_t residues = std::min(P, total);
    const std::uint64_t group = std::clamp<std::uint64_t>(kRowBudget / width, 1, residues);
    const std::uint64_t periods = (total + P - 1) / P;
    const std::uint64_t tile = std::clamp<std::uint64_t>(kTileInput / Q, 1, kBatch);
    const Dots& dot = dots();
    const PlaceFn place = placer();
    // Where a period spans less than a tile, runs inside the input go to the wide sums, in tiles
    // of their own size.
    const InteriorSums* interior = tile > 1 ? interior_sums() : nullptr;
    // Periods per tile: whole eights where there is room, so that the sums' groups are full.
    // With many rows, tiles of sixteen periods are summed across, from columns they share.
    const bool across = interior && P >= kAcrossRows;
    const std::uint64_t span = !interior ? tile
                               : across  ? 16
                               : kWideTileInput / Q >= 8
                                   ? kWideTileInput / Q / 8 * 8
                                   : std::max<std::uint64_t>(kWideTileInput / Q, 1);

    std::vector<double> h(group * width);
    std::vector<float> slope(group * width);
    std::vector<std::int64_t> whole(group);  // m of residue c
    std::vector<double> frac(group);         // p / P of residue c
    // For the wide sums: the taps first − m and last − m of an output inside the input, the rows
    // over those taps with their slope widened, the periods of the tile whose outputs are inside,
    // and the tile's input widened.
    std::vector<std::int64_t> inner_a(interior ? group : 0), inner_b(interior ? group : 0);
    const std::size_t stride = (width + 15) / 16 * 16;
    Aligned<double> h_store;
    Aligned<float> slope_store;
    double* h_wide = h_store.take(interior ? group * stride : 0);
    float* slope_wide = slope_store.take(interior ? group * stride : 0);
    std::vector<double> slope_size(interior ? group : 0);  // Σ|slope| over the row's taps
    std::vector<std::uint64_t> inside_from(interior ? group : 0), inside_to(interior ? group : 0);
    Aligned<double> copies[8];
    Aligned<double> columns_wide;
    Aligned<float> columns_narrow;
    const double* wide[8] = {};
    std::int64_t base[8] = {};
    std::vector<std::size_t> misfits(interior ? span : 0);

    // Outputs i = i0 + j × stride for j < count, all of row r; the j-th lies in period k0 + j × dk.
    double t[kBatch], first[kBatch], last[kBatch];
    const auto run = [&](std::uint64_t i0, std::uint64_t stride, std::size_t count,
                         std::uint64_t r0, std::uint64_t dr, std::uint64_t k0, std::uint64_t dk) {
        place(static_cast<double>(i0), static_cast<double>(stride), count, f,
              static_cast<double>(n - 1), t, first, last);
        for (std::size_t j = 0; j < count; ++j) {
            if (first[j] > last[j]) continue;
            const std::uint64_t r = r0 + j * dr;
            const auto m = static_cast<std::int64_t>((k0 + j * dk) * Q) + whole[r];
            const auto lo = static_cast<std::int64_t>(first[j]);
            assert(lo - m >= kernel.lo() && static_cast<std::int64_t>(last[j]) - m <
                                                kernel.lo() + static_cast<std::int64_t>(width));
            const std::size_t at = r * width + static_cast<std::size_t>(lo - m - kernel.lo());
            const double eps = (t[j] - static_cast<double>(m)) - frac[r];
            const DotFn sum = eps == 0.0 ? dot.plain : dot.turned;
            out[i0 + j * stride] =
                static_cast<float>(sum(x.data() + lo, h.data() + at, slope.data() + at,
                                       static_cast<std::size_t>(last[j] - first[j]) + 1, eps));
        }
    };
    // Periods k0 <= k < k1 of row r, through run.
    const auto run_periods = [&](std::uint64_t c0, std::uint64_t r, std::uint64_t k0,
                                 std::uint64_t k1) {
        for (std::uint64_t k = k0; k < k1; k += kBatch)
            run(k * P + c0 + r, P,
                static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, k1 - k)), r, 0, k, 1);
    };
    // Sixteen periods from k0 of rows c0 .. c0 + count − 1, all of whose outputs lie inside the
    // input: columns of the samples from the rows' least first tap to their greatest last one,
    // then each row across them; the misfits through run.
    const auto across_tile = [&](std::uint64_t c0, std::uint64_t count, std::uint64_t k0) {
        const auto q = static_cast<std::int64_t>(Q);
        std::int64_t least = std::numeric_limits<std::int64_t>::max(), most = 0;
        for (std::uint64_t r = 0; r < count; ++r) {
            least = std::min(least, whole[r] + inner_a[r]);
            most = std::max(most, whole[r] + inner_b[r]);
        }
        const auto rows = static_cast<std::size_t>(most - least + 1);
        double* wide = columns_wide.take(16 * rows);
        float* narrow = columns_narrow.take(16 * rows);
        const double largest = interior->columns(
            x.data() + static_cast<std::int64_t>(k0) * q + least, q, rows, wide, narrow);
        // The next tile's input, on its way to the cache while this one is summed.
        const std::int64_t ahead = std::min(
            static_cast<std::int64_t>(k0 + 32) * q + least + static_cast<std::int64_t>(rows), n);
        for (std::int64_t s = static_cast<std::int64_t>(k0 + 16) * q + least; s < ahead; s += 16)
            __builtin_prefetch(x.data() + s, 0, 2);
        for (std::uint64_t r = 0; r < count; ++r) {
            const auto taps = static_cast<std::size_t>(inner_b[r] - inner_a[r] + 1);
            const auto row = static_cast<std::size_t>(whole[r] + inner_a[r] - least);
            const Across run{.wide = wide + 16 * row,
                             .narrow = narrow + 16 * row,
                             .h = h_wide + r * stride,
                             .slope = slope_wide + r * stride,
                             .taps = taps,
                             .turn_bound = turn_bound(taps, largest, slope_size[r]),
                             .ratio = f.ratio,
                             .half = f.half,
                             .frac = frac[r],
                             .a = inner_a[r],
                             .b = inner_b[r],
                             .i0 = k0 * P + c0 + r,
                             .di = P,
                             .m0 = static_cast<std::int64_t>(k0) * q + whole[r],
                             .dm = q,
                             .out = out.data()};
            const std::size_t left = interior->across(run, misfits.data());
            for (std::size_t e = 0; e < left; ++e)
                run_periods(c0, r, k0 + misfits[e], k0 + misfits[e] + 1);
        }
    };
    // The outputs inside the input of a tile of the one row, whose taps lie in lo .. hi, where Q
    // divides 8: every (8 / Q)-th output starts 8 samples after the one before, so they go
    // together, each such class of outputs from its own copy of the input, in turn, that stays
    // in the nearest cache.
    const auto one_row_tile = [&](std::int64_t lo, std::int64_t hi) {
        const auto q = static_cast<std::int64_t>(Q);
        const std::uint64_t ways = 8 / Q;
        const auto taps = static_cast<std::size_t>(inner_b[0] - inner_a[0] + 1);
        for (std::uint64_t c = 0; c < ways && inside_from[0] + c < inside_to[0]; ++c) {
            const std::uint64_t from = inside_from[0] + c;
            const std::int64_t start = static_cast<std::int64_t>(from) * q + whole[0] + inner_a[0];
            const std::int64_t e = start % 8;
            base[e] = lo - ((lo - e) % 8 + 8) % 8;
            double* copy = copies[0].take(static_cast<std::size_t>(hi + 1 - base[e]));
            const double largest = interior->widen(
                x.data() + lo, static_cast<std::size_t>(hi + 1 - lo), copy + (lo - base[e]));
            wide[e] = copy;
            const Interior inside{
                .x = wide,
                .base = base,
                .input = x.data(),
                .h = h_wide,
                .slope = slope_wide,
                .taps = taps,
                .turn_bound = turn_bound(taps, largest, slope_size[0]),
                .ratio = f.ratio,
                .half = f.half,
                .frac = frac[0],
                .a = inner_a[0],
                .b = inner_b[0],
                .i0 = from,
                .di = ways,
                .m0 = static_cast<std::int64_t>(from) * q + whole[0],
                .dm = 8,
                .count = static_cast<std::size_t>((inside_to[0] - from + ways - 1) / ways),
                .out = out.data()};
            const std::size_t left = interior->sums(inside, misfits.data());
            for (std::size_t m = 0; m < left; ++m) {
                const std::uint64_t k = from + misfits[m] * ways;
                run_periods(0, 0, k, k + 1);
            }
        }
    };
    // The outputs inside the input of a tile of the one row where outputs start two samples
    // apart, whose taps lie in lo .. hi: all of them from one copy of the input.
    const auto halves_tile = [&](std::int64_t lo, std::int64_t hi) {
        const auto taps = static_cast<std::size_t>(inner_b[0] - inner_a[0] + 1);
        const std::uint64_t from = inside_from[0];
        double* copy = copies[0].take(static_cast<std::size_t>(hi + 1 - lo));
        const double largest =
            interior->widen(x.data() + lo, static_cast<std::size_t>(hi + 1 - lo), copy);
        std::fill_n(wide, 8, copy);
        std::fill_n(base, 8, lo);
        const Interior inside{.x = wide,
                              .base = base,
                              .input = x.data(),
                              .h = h_wide,
                              .slope = slope_wide,
                              .taps = taps,
                              .turn_bound = turn_bound(taps, largest, slope_size[0]),
                              .ratio = f.ratio,
                              .half = f.half,
                              .frac = frac[0],
                              .a = inner_a[0],
                              .b = inner_b[0],
                              .i0 = from,
                              .di = 1,
                              .m0 = static_cast<std::int64_t>(from) * 2 + whole[0],
                              .dm = 2,
                              .count = static_cast<std::size_t>(inside_to[0] - from),
                              .out = out.data()};
        const std::size_t left = interior->halves(inside, misfits.data());
        for (std::size_t e = 0; e < left; ++e)
            run_periods(0, 0, from + misfits[e], from + misfits[e] + 1);
    };
    // Periods k0 <= k < k1 of rows c0 .. c0 + count − 1: the outputs inside the input through the
    // wide sums, the rest and the misfits through run.
    const auto wide_tile = [&](std::uint64_t c0, std::uint64_t count, std::uint64_t k0,
                               std::uint64_t k1) {
        const auto q = static_cast<std::int64_t>(Q);
        std::int64_t lo = n, hi = -1;  // the samples the inside outputs read
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t i0 = k0 * P + c0 + r;
            const std::uint64_t end = i0 < total ? std::min(k1, k0 + (total - 1 - i0) / P + 1) : k0;
            std::uint64_t from = end, to = end;
            const std::int64_t a = inner_a[r], b = inner_b[r];
            // Inside: m + a >= 0 and m + b <= n − 1, for m = k × Q + whole[r].
            if (a >= kernel.lo() && b < kernel.lo() + static_cast<std::int64_t>(width) &&
                b - a + 1 >= static_cast<std::int64_t>(lanes::kMain) && n - 1 - b - whole[r] >= 0) {
                const std::int64_t need = -a - whole[r];
                const auto least = static_cast<std::uint64_t>(need > 0 ? (need + q - 1) / q : 0);
                const auto most = static_cast<std::uint64_t>((n - 1 - b - whole[r]) / q) + 1;
                from = std::clamp(least, k0, end);
                to = std::clamp(most, from, end);
            }
            inside_from[r] = from;
            inside_to[r] = to;
            if (from < to) {
                lo = std::min(lo, static_cast<std::int64_t>(from) * q + whole[r] + a);
                hi = std::max(hi, static_cast<std::int64_t>(to - 1) * q + whole[r] + b);
            }
            run_periods(c0, r, k0, from);
            run_periods(c0, r, to, end);
        }
        if (lo > hi) return;
        if (across && k1 - k0 == 16 &&
            std::all_of(inside_from.begin(),
                        inside_from.begin() + static_cast<std::ptrdiff_t>(count),
                        [&](std::uint64_t from) { return from == k0; }) &&
            std::all_of(inside_to.begin(), inside_to.begin() + static_cast<std::ptrdiff_t>(count),
                        [&](std::uint64_t to) { return to == k1; })) {
            across_tile(c0, count, k0);
            return;
        }
        if (P == 1 && Q == 2) {
            halves_tile(lo, hi);
            return;
        }
        if (P == 1 && Q < 8 && 8 % Q == 0) {
            one_row_tile(lo, hi);
            return;
        }
        // The places within eight where runs start: run r's outputs start at s0 + j × Q.
        unsigned places = 0;
        for (std::uint64_t r = 0; r < count; ++r) {
            if (inside_from[r] == inside_to[r]) continue;
            const std::int64_t s0 =
                static_cast<std::int64_t>(inside_from[r]) * q + whole[r] + inner_a[r];
            for (std::int64_t j = 0; j < 8; ++j) places |= 1u << ((s0 + j * q) % 8);
        }
        // Beyond four places, one copy with its loads off the boundaries costs less than copies
        // that no longer fit the cache.
        double largest = 0.0;  // of |x| over the tile
        if (std::popcount(places) > 4) {
            double* copy = copies[0].take(static_cast<std::size_t>(hi + 1 - lo));
            largest = interior->widen(x.data() + lo, static_cast<std::size_t>(hi + 1 - lo), copy);
            std::fill_n(wide, 8, copy);
            std::fill_n(base, 8, lo);
            places = 0;
        }
        for (std::int64_t e = 0; e < 8; ++e) {
            if (!(places >> e & 1)) continue;
            base[e] = lo - ((lo - e) % 8 + 8) % 8;
            double* copy = copies[e].take(static_cast<std::size_t>(hi + 1 - base[e]));
            largest = interior->widen(x.data() + lo, static_cast<std::size_t>(hi + 1 - lo),
                                      copy + (lo - base[e]));
            wide[e] = copy;
        }
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t from = inside_from[r];
            const std::uint64_t to = inside_to[r];
            if (from == to) continue;
            const auto taps = static_cast<std::size_t>(inner_b[r] - inner_a[r] + 1);
            const Interior inside{.x = wide,
                                  .base = base,
                                  .input = x.data(),
                                  .h = h_wide + r * stride,
                                  .slope = slope_wide + r * stride,
                                  .taps = taps,
                                  .turn_bound = turn_bound(taps, largest, slope_size[r]),
                                  .ratio = f.ratio,
                                  .half = f.half,
                                  .frac = frac[r],
                                  .a = inner_a[r],
                                  .b = inner_b[r],
                                  .i0 = from * P + c0 + r,
                                  .di = P,
                                  .m0 = static_cast<std::int64_t>(from) * q + whole[r],
                                  .dm = q,
                                  .count = static_cast<std::size_t>(to - from),
                                  .out = out.data()};
            const std::size_t left = interior->sums(inside, misfits.data());
            for (std::size_t e = 0; e < left; ++e)
                run_periods(c0, r, from + misfits[e], from + misfits[e] + 1);
        }
    };
    for (std::uint64_t c0 = 0; c0 < residues; c0 += group) {
        const std::uint64_t count = std::min(group, residues - c0);
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t position = (c0 + r) * Q;  // below P × Q ≤ 2^64
            whole[r] = static_cast<std::int64_t>(position / P);
            frac[r] = static_cast<double>(position % P) / static_cast<double>(P);
            kernel.row(frac[r], h.data() + r * width, slope.data() + r * width);
            if (!interior) continue;
            inner_a[r] = static_cast<std::int64_t>(std::ceil(frac[r] - f.half));
            inner_b[r] = static_cast<std::int64_t>(std::floor(frac[r] + f.half));
            const std::int64_t from = std::max(inner_a[r] - kernel.lo(), std::int64_t{0});
            const std::int64_t to =
                std::min(inner_b[r] - kernel.lo() + 1, static_cast<std::int64_t>(width));
            if (from >= to) continue;
            std::copy(h.begin() + r * width + from, h.begin() + r * width + to,
                      h_wide + r * stride);
            std::copy(slope.begin() + r * width + from, slope.begin() + r * width + to,
                      slope_wide + r * stride);
            slope_size[r] = 0.0;
            for (std::int64_t k = from; k < to; ++k)
                slope_size[r] +=
                    std::fabs(static_cast<double>(slope[r * width + static_cast<std::size_t>(k)]));
        }
        for (std::uint64_t k0 = 0; k0 < periods; k0 += span) {
            const std::uint64_t k1 = std::min(k0 + span, periods);
            if (interior) {
                wide_tile(c0, count, k0, k1);
                continue;
            }
            if (tile == 1) {  // one period: its residues in order
                const std::uint64_t begin = k0 * P + c0;
                const std::uint64_t end = std::min(begin + count, total);
                for (std::uint64_t i = begin; i < end; i += kBatch) {
                    const auto batch =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, end - i));
                    run(i, 1, batch, i - begin, 1, k0, 0);
                }
                continue;
            }
            for (std::uint64_t r = 0; r < count; ++r) {
                const std::uint64_t i0 = k0 * P + c0 + r;
                if (i0 >= total) break;
                const std::uint64_t within = (total - 1 - i0) / P + 1;  // periods that hold it
                run(i0, P, static_cast<std::size_t>(std::min(k1 - k0, within)), r, 0, k0, 1);
            }
        }
    }
}

}  // namespace

std::size_t resample_input_needed(std::uint32_t from_rate, std::uint32_t to_rate,
                                  std::size_t keep) {
    if (keep == 0 || from_rate == 0 || to_rate == 0) return 0;
    if (from_rate == to_rate) return keep;
    const Filter f = filter_for(from_rate, to_rate);
    // The last kept output reaches floor(t + W); one more sample covers rounding of t.
    const double t = static_cast<double>(keep - 1) / f.ratio;
    return static_cast<std::size_t>(std::floor(t + f.half)) + 2;
}

std::vector<float> resample_prefix(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate, std::size_t keep) {
    if (samples.empty() || from_rate == 0 || to_rate == 0) return {};
    if (from_rate == to_rate)
        return {samples.begin(), samples.begin() + std::min(keep, samples.size())};
    const double n = static_cast<double>(samples.size());
    const double whole = std::round(n * filter_for(from_rate, to_rate).ratio);
    std::vector<float> out(std::min(static_cast<std::size_t>(whole), keep), 0.0f);
    resample_into(samples, from_rate, to_rate, out);
    return out;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate,
                            std::uint32_t to_rate) {
    return resample_prefix(samples, from_rate, to_rate, std::numeric_limits<std::size_t>::max());
}

std::size_t resample_prefix_into(std::span<const float> samples, std::uint32_t from_rate,
                                 std::uint32_t to_rate, std::span<float> out) {
    if (samples.empty() || from_rate == 0 || to_rate == 0) return 0;
    if (from_rate == to_rate) {
        const std::size_t n = std::min(out.size(), samples.size());
        std::copy_n(samples.begin(), n, out.begin());
        return n;
    }
    const double whole =
        std::round(static_cast<double>(samples.size()) * filter_for(from_rate, to_rate).ratio);
    const std::size_t n = std::min(static_cast<std::size_t>(whole), out.size());
    resample_into(samples, from_rate, to_rate, out.first(n));
    return n;
}

}  // namespace quenlo
