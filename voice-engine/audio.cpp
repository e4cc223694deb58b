#include "voice-engine/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/media/decoder.h"
#include "platform/system/memory.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// ---- decoding ----

struct Cut {
    std::uint32_t to_rate;
    std::size_t keep;
};

Result<DecodedAudio> decode(const std::filesystem::path& path, std::optional<Cut> cut) {
    const std::string shown = path.string();
    auto file = media::MediaFile::open(path);
    if (!file)
        return std::unexpected(std::move(file.error()).context(fmt::format("open {}", shown)));

    std::optional<std::string> hint;
    const std::string extension = path.extension().string();
    if (extension.size() > 1 && valid_utf8(extension)) hint = extension.substr(1);
    auto reader = media::MediaReader::probe(std::move(*file), hint);
    if (!reader) {
        return std::unexpected(
            std::move(reader.error()).context(fmt::format("unrecognised audio format: {}", shown)));
    }

    const auto& tracks = reader->tracks();
    const auto chosen =
        std::ranges::find_if(tracks, [](const auto& t) { return t.audio && t.codec_known; });
    if (chosen == tracks.end()) return fail("no audio track");
    if (!chosen->sample_rate) return fail("unknown sample rate");
    const auto track = static_cast<std::size_t>(chosen - tracks.begin());
    if (auto opened = reader->open_decoder(track); !opened) return std::unexpected(opened.error());

    DecodedAudio out;
    out.sample_rate = *chosen->sample_rate;
    const std::size_t limit = cut ? resample_input_needed(out.sample_rate, cut->to_rate, cut->keep)
                                  : std::numeric_limits<std::size_t>::max();
    // The declared length saves the copies of a growing buffer; it is only a hint, so what a
    // file may make us set aside unasked is bounded (reserved pages cost nothing until written).
    constexpr std::size_t kMostReservedSamples = std::size_t{1} << 26;
    if (chosen->declared_frames) {
        out.samples.reserve(std::min(
            {static_cast<std::size_t>(*chosen->declared_frames) + 1, limit, kMostReservedSamples}));
        // Filled from start to end: large pages spare a fault per 4 KiB of a long clip.
        platform::prefer_large_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
    }
    const media::BlockSink sink = [&out](const media::AudioBlock& block) {
        const float* s = block.samples.data();
        if (block.channels == 1) {
            out.samples.insert(out.samples.end(), s, s + block.frames);
            return;
        }
        const std::size_t start = out.samples.size();
        out.samples.resize(start + block.frames);
        float* dst = out.samples.data() + start;
        const float channels = static_cast<float>(block.channels);
        for (std::size_t i = 0; i < block.frames; ++i) {
            float sum = 0.0f;
            for (unsigned ch = 0; ch < block.channels; ++ch) sum += *s++;
            dst[i] = sum / channels;
        }
    };

    for (;;) {
        if (out.samples.size() >= limit) return out;
        auto packet = reader->read_packet();
        if (!packet) return std::unexpected(std::move(packet.error()));
        if (!*packet) break;
        if (**packet != track) continue;
        auto outcome = reader->decode_packet(sink);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // A packet of malformed data is skipped and decoding goes on.
    }
    if (auto drained = reader->drain(sink); !drained) return std::unexpected(drained.error());
    return out;
}

// ---- resampling ----

constexpr double kPi = std::numbers::pi;

struct Filter {
    double ratio;   // to / from
    double cutoff;  // fc, a fraction of the input's Nyquist band
    double half;    // W, the half-width in input samples
};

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

template <bool Turned>
double dot_plain(const float* x, const double* h, const float* slope, std::size_t n, double eps) {
    double a[lanes::kMain] = {}, b[lanes::kSlope] = {};
    std::size_t k = 0;
    for (; k + lanes::kMain <= n; k += lanes::kMain) {
        for (std::size_t l = 0; l < lanes::kMain; ++l) {
            const double xk = x[k + l];
            a[l] += xk * h[k + l];
            if constexpr (Turned) b[l % lanes::kSlope] += xk * static_cast<double>(slope[k + l]);
        }
    }
    for (; k < n; k += 8) {
        for (std::size_t l = 0; l < std::min<std::size_t>(8, n - k); ++l) {
            const double xk = x[k + l];
            a[l] += xk * h[k + l];
            if constexpr (Turned) b[l] += xk * static_cast<double>(slope[k + l]);
        }
    }
    if constexpr (!Turned) return lanes::fold_main(a);
    return lanes::fold_main(a) - eps * lanes::fold_slope(b);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUENLO_X86_DOTS 1

#define QUENLO_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define QUENLO_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// acc += x × h over four lanes, and slope_acc += x × slope when Turned.
template <bool Turned>
QUENLO_AVX2 void step4(const float* x, const double* h, const float* slope, __m256d& acc,
                       __m256d& slope_acc) {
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
    const __m128i m32 =
        _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(count)), _mm_setr_epi32(0, 1, 2, 3));
    const __m256d xv = _mm256_cvtps_pd(_mm_maskload_ps(x, m32));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(xv, _mm256_maskload_pd(h, _mm256_cvtepi32_epi64(m32))));
    if constexpr (Turned) {
        const __m256d sv = _mm256_cvtps_pd(_mm_maskload_ps(slope, m32));
        slope_acc = _mm256_add_pd(slope_acc, _mm256_mul_pd(xv, sv));
    }
}

// ((v0 + v1) + (v2 + v3)) of one four-lane vector.
QUENLO_AVX2 double tree4(__m256d v) {
    const __m256d pairs = _mm256_add_pd(v, _mm256_permute_pd(v, 0x5));
    return _mm_cvtsd_f64(_mm256_castpd256_pd128(pairs)) +
           _mm_cvtsd_f64(_mm256_extractf128_pd(pairs, 1));
}

template <bool Turned>
__attribute__((target("avx2"))) double dot_avx2(const float* x, const double* h, const float* slope,
                                                std::size_t n, double eps) {
    // a[q] holds lanes 4q .. 4q + 3, b[q] the slope's.
    __m256d a[8], b[4];
#pragma GCC unroll 8
    for (auto& v : a) v = _mm256_setzero_pd();
#pragma GCC unroll 4
    for (auto& v : b) v = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + lanes::kMain <= n; k += lanes::kMain) {
#pragma GCC unroll 8
        for (std::size_t q = 0; q < 8; ++q)
            step4<Turned>(x + k + 4 * q, h + k + 4 * q, slope + k + 4 * q, a[q], b[q % 4]);
    }
    for (; k + 8 <= n; k += 8) {
        step4<Turned>(x + k, h + k, slope + k, a[0], b[0]);
        step4<Turned>(x + k + 4, h + k + 4, slope + k + 4, a[1], b[1]);
    }
    if (const std::size_t rest = n - k; rest > 4) {
        step4<Turned>(x + k, h + k, slope + k, a[0], b[0]);
        step4_masked<Turned>(x + k + 4, h + k + 4, slope + k + 4, rest - 4, a[1], b[1]);
    } else if (rest > 0) {
        step4_masked<Turned>(x + k, h + k, slope + k, rest, a[0], b[0]);
    }
    const double sum = tree4(_mm256_add_pd(_mm256_add_pd(a[0], a[2]), _mm256_add_pd(a[4], a[6]))) +
                       tree4(_mm256_add_pd(_mm256_add_pd(a[1], a[3]), _mm256_add_pd(a[5], a[7])));
    if constexpr (!Turned) return sum;
    const double sum_slope = tree4(_mm256_add_pd(b[0], b[2])) + tree4(_mm256_add_pd(b[1], b[3]));
    return sum - eps * sum_slope;
}

// The zero-masking forms of the conversions and shuffles below keep GCC 12 from warning of the
// undefined register its plain forms start from.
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
    const __m256i floats = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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
    const __m512d pairs = _mm512_add_pd(v, _mm512_maskz_permute_pd(0xff, v, 0x55));
    const __m512d quads = _mm512_add_pd(pairs, _mm512_maskz_permutex_pd(0xff, pairs, 0x4e));
    double lane[8];
    _mm512_storeu_pd(lane, quads);
    return lane[0] + lane[4];
}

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
        for (std::size_t q = 0; q < 4; ++q)
            step8<Turned>(x + k + 8 * q, h + k + 8 * q, slope + k + 8 * q, a[q], b[q % 2]);
    }
    for (; k + 8 <= n; k += 8) step8<Turned>(x + k, h + k, slope + k, a[0], b[0]);
    if (k < n) step8_masked<Turned>(x + k, h + k, slope + k, n - k, a[0], b[0]);
    const double sum = tree8(_mm512_add_pd(_mm512_add_pd(a[0], a[1]), _mm512_add_pd(a[2], a[3])));
    if constexpr (!Turned) return sum;
    return sum - eps * tree8(_mm512_add_pd(b[0], b[1]));
}

#undef QUENLO_AVX2
#undef QUENLO_AVX512
#endif

using DotFn = double (*)(const float*, const double*, const float*, std::size_t, double);

struct Dots {
    DotFn plain;
    DotFn turned;
};

const Dots& dots() {
    static const Dots chosen = [] {
#ifdef QUENLO_X86_DOTS
        if (__builtin_cpu_supports("avx512f")) return Dots{&dot_avx512<false>, &dot_avx512<true>};
        if (__builtin_cpu_supports("avx2")) return Dots{&dot_avx2<false>, &dot_avx2<true>};
#endif
        return Dots{&dot_plain<false>, &dot_plain<true>};
    }();
    return chosen;
}

// Where outputs i = i0 + j × stride, j < count, sit: t = i / r, and their first and last input
// taps, ceil(t − W) and floor(t + W) within 0 .. last_input, as whole numbers held in doubles.
// Exact arithmetic (the indices are whole numbers below 2^53), so the two forms agree to the bit.
void place_plain(double i0, double stride, std::size_t count, const Filter& f, double last_input,
                 double* t, double* first, double* last) {
    for (std::size_t j = 0; j < count; ++j) {
        t[j] = (i0 + static_cast<double>(j) * stride) / f.ratio;
        first[j] = std::max(std::ceil(t[j] - f.half), 0.0);
        last[j] = std::min(std::floor(t[j] + f.half), last_input);
    }
}

#ifdef QUENLO_X86_DOTS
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
        _mm256_storeu_pd(first + j,
                         _mm256_max_pd(_mm256_round_pd(_mm256_sub_pd(tv, half),
                                                       _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC),
                                       _mm256_setzero_pd()));
        _mm256_storeu_pd(last + j,
                         _mm256_min_pd(_mm256_round_pd(_mm256_add_pd(tv, half),
                                                       _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                                       end));
    }
    place_plain(i0 + static_cast<double>(j) * stride, stride, count - j, f, last_input, t + j,
                first + j, last + j);
}
#endif

using PlaceFn = void (*)(double, double, std::size_t, const Filter&, double, double*, double*,
                         double*);

PlaceFn placer() {
#ifdef QUENLO_X86_DOTS
    static const PlaceFn chosen = __builtin_cpu_supports("avx2") ? &place_avx2 : &place_plain;
    return chosen;
#else
    return &place_plain;
#endif
}

// Rows of kernel held at once: about 0.75 MB, so a group of them stays in the core's cache.
constexpr std::size_t kRowBudget = std::size_t{1} << 16;

// Input samples that one tile of outputs spans, about 128 KB.
constexpr std::uint64_t kTileInput = 32768;

// Outputs placed at once.
constexpr std::size_t kBatch = 256;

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

    std::vector<double> h(group * width);
    std::vector<float> slope(group * width);
    std::vector<std::int64_t> whole(group);  // m of residue c
    std::vector<double> frac(group);         // p / P of residue c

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
    for (std::uint64_t c0 = 0; c0 < residues; c0 += group) {
        const std::uint64_t count = std::min(group, residues - c0);
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t position = (c0 + r) * Q;  // below P × Q ≤ 2^64
            whole[r] = static_cast<std::int64_t>(position / P);
            frac[r] = static_cast<double>(position % P) / static_cast<double>(P);
            kernel.row(frac[r], h.data() + r * width, slope.data() + r * width);
        }
        for (std::uint64_t k0 = 0; k0 < periods; k0 += tile) {
            const std::uint64_t k1 = std::min(k0 + tile, periods);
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

Result<DecodedAudio> decode_file(const std::filesystem::path& path) {
    return decode(path, std::nullopt);
}

Result<DecodedAudio> decode_file_prefix(const std::filesystem::path& path, std::uint32_t to_rate,
                                        std::size_t keep) {
    return decode(path, Cut{to_rate, keep});
}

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

Status check_finite(std::span<const float> samples) {
    if (std::ranges::all_of(samples, [](float s) { return std::isfinite(s); })) return {};
    return fail("damaged audio (samples that are not numbers)");
}

// ---- recording report ----

RecordingReport recording_report(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    std::size_t clipped = 0, damaged = 0;
    for (float s : samples) {
        if (!std::isfinite(s))
            ++damaged;
        else if (std::fabs(s) >= 0.985f)
            ++clipped;
    }

    const std::size_t frame = std::max<std::size_t>(sample_rate / 20, 1);  // 50 ms
    std::vector<float> levels;
    levels.reserve(n / frame);
    for (std::size_t start = 0; start + frame <= n; start += frame) {
        float sum = 0.0f;
        bool whole = true;
        for (std::size_t k = start; k < start + frame; ++k) {
            whole = whole && std::isfinite(samples[k]);
            sum += samples[k] * samples[k];
        }
        // A damaged frame has no level; leaving it out also keeps NaN out of the sort.
        if (whole) levels.push_back(std::sqrt(sum / static_cast<float>(frame)));
    }
    std::sort(levels.begin(), levels.end());

    const auto percentile_db = [&levels](float share) {
        const float index = static_cast<float>(static_cast<double>(levels.size()) - 1.0) * share;
        const std::size_t i = index > 0.0f ? static_cast<std::size_t>(index) : 0;
        if (i >= levels.size()) return -120.0f;
        return 20.0f * std::log10(std::max(levels[i], 0.000001f));
    };

    RecordingReport r;
    r.speech_db = percentile_db(0.9f);
    r.noise_db = percentile_db(0.1f);
    // A rate of 0 describes no time at all.
    r.duration_secs =
        sample_rate == 0 ? 0.0f : static_cast<float>(n) / static_cast<float>(sample_rate);
    r.clipped_ratio =
        static_cast<float>(clipped + damaged) / static_cast<float>(std::max<std::size_t>(n, 1));

    const auto check = [&r](const char* kind, const char* level, const char* message) {
        r.checks.push_back(RecordingCheck{kind, level, message});
    };
    if (r.duration_secs < 6.0f)
        check("length", "bad", "Too short. Read the whole passage (about 20 seconds).");
    else if (r.duration_secs < 12.0f)
        check("length", "warn", "A bit short. 15–25 seconds works best.");
    else if (r.duration_secs <= 45.0f)
        check("length", "good", "Good length.");
    else
        check("length", "warn", "Quite long. 15–25 seconds is enough.");

    if (r.speech_db < -42.0f)
        check("volume", "bad", "Very quiet. Move closer to the microphone.");
    else if (r.speech_db < -32.0f)
        check("volume", "warn", "A little quiet. Speak up or move closer.");
    else
        check("volume", "good", "Volume is good.");

    if (damaged > 0 || r.clipped_ratio > 0.002f)
        check("clipping", "bad", "Distorted. Move back from the microphone or speak softer.");
    else if (r.clipped_ratio > 0.0002f)
        check("clipping", "warn",
              "Slight distortion in places. Try a little further from the mic.");
    else
        check("clipping", "good", "No distortion.");

    const float gap = r.speech_db - r.noise_db;
    if (gap < 15.0f)
        check("noise", "bad", "Too much background noise. Find a quieter spot.");
    else if (gap < 25.0f)
        check("noise", "warn", "Some background noise. A quieter room will sound better.");
    else
        check("noise", "good", "Quiet background.");
    return r;
}

}  // namespace quenlo
