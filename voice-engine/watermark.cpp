#include "voice-engine/watermark.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <optional>

#include <fmt/format.h>

namespace quenlo {

namespace {

constexpr std::size_t kBlock = 12'000;   // 0.5 s at 24 kHz
constexpr std::size_t kContext = 4'800;  // 200 ms at 24 kHz
constexpr std::size_t kPadTo = 480;      // 20 ms at 24 kHz; 320 samples at 16 kHz
constexpr std::size_t kDetectorFrame = 320;
constexpr std::size_t kDetectorMinimum = 3'200;  // 0.2 s at 16 kHz
constexpr std::size_t kOffsetStep = 10;
constexpr std::size_t kLastOffset = 310;
constexpr std::size_t kBits = 16;
// The detector's block: its answers change only from one block to the next, so windows of a run
// start on whole blocks from the run's start.
constexpr std::size_t kBlock16 = 3'200;

// On a long clip each further offset is first tried on a sample of the clip: kSamplePieces pieces
// of kPieceLength samples spread evenly over it, joined. Pieces start on whole multiples of
// kPieceAlign (ten detector frames), so every frame of the sample holds the same samples as in a
// run over the whole clip from that offset.
constexpr std::size_t kSamplePieces = 12;
constexpr std::size_t kPieceLength = 12'800;  // 0.8 s at 16 kHz
constexpr std::size_t kPieceAlign = 3'200;
constexpr std::size_t kSampleLength = kSamplePieces * kPieceLength;  // 9.6 s
// Shorter clips try every offset over the whole clip: the sample would save little.
constexpr std::size_t kSampledFrom = 2 * kSampleLength;
// An offset gets a run over the whole clip when its sample reads all 16 bits and the share that
// run is estimated to reach is above this: 0.1 below the threshold of a find, which covers the
// estimate's error (a mark over part of the clip may fall unevenly on the pieces).
constexpr float kPromisingShare = 0.4f;

bool found(const Detection& d) { return d.share > 0.5f && d.matched_bits == kBits; }

// Whether `r`, the run at a later offset, replaces `best`.
bool better(const Detection& r, const Detection& best) {
    return r.matched_bits > best.matched_bits ||
           (r.matched_bits == best.matched_bits && best.share <= 0.5f && r.share > 0.5f);
}

// Where piece k of the sample starts in the 16 kHz clip (before the offset), for a clip of
// total16 samples (at least kSampledFrom).
std::size_t piece_start(std::size_t total16, std::size_t k) {
    const std::size_t span = total16 - kLastOffset - kPieceLength;
    return k * span / (kSamplePieces - 1) / kPieceAlign * kPieceAlign;
}

// Every offset's sample reads its pieces from the same few stretches of the clip: piece k at
// offset o is [start_k + o, start_k + o + kPieceLength). Those stretches, each kStretch long,
// are taken from the 16 kHz clip once per detection and every offset's sample is cut from them.
constexpr std::size_t kStretch = kPieceLength + kLastOffset;

// The sample at `offset`, cut from the stretches, joined into `sample`.
void take_sample(std::span<const float> stretches, std::size_t offset, std::vector<float>& sample) {
    sample.resize(kSampleLength);
    for (std::size_t k = 0; k < kSamplePieces; ++k)
        std::copy_n(stretches.begin() + static_cast<std::ptrdiff_t>(k * kStretch + offset),
                    kPieceLength, sample.begin() + static_cast<std::ptrdiff_t>(k * kPieceLength));
}

}  // namespace

namespace {

// The low-pass taps of resampling by up/down, h[m] for m in -half..half.
std::vector<float> resample_taps(unsigned up, unsigned down, std::int64_t& half) {
    const std::int64_t m_max = std::max(up, down);
    half = 16 * m_max;
    const double fc = 0.95 / static_cast<double>(m_max);
    std::vector<float> taps(static_cast<std::size_t>(2 * half + 1));
    for (std::int64_t m = -half; m <= half; ++m) {
        const double y = fc * static_cast<double>(m);
        const double sinc = m == 0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
        const double a = std::numbers::pi * static_cast<double>(m) / static_cast<double>(half);
        const double window = 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        taps[static_cast<std::size_t>(m + half)] = static_cast<float>(up * fc * sinc * window);
    }
    return taps;
}

// Output c/down's sum runs over inputs k from lo to hi and takes tap c - k*up of h, so its taps
// step down the table by `up` from tap c - lo*up. The taps are regrouped by their index modulo
// `up`, each group from its highest index down, so that every output reads its taps in order from
// one place: at(j) is where tap j stands, and the taps after it are those the next inputs take.
struct PhaseTaps {
    std::int64_t half = 0;
    std::vector<float> grouped;
    std::vector<std::size_t> group_start;  // by index modulo up: where its highest tap stands
    std::vector<std::int64_t> group_top;   // by index modulo up: its highest tap index

    PhaseTaps(unsigned up, unsigned down) {
        const std::vector<float> taps = resample_taps(up, down, half);
        const std::int64_t u = up, last = 2 * half;
        for (std::int64_t r = 0; r < u; ++r) {
            const std::int64_t top = last - ((last - r) % u + u) % u;
            group_start.push_back(grouped.size());
            group_top.push_back(top);
            for (std::int64_t j = top; j >= 0; j -= u)
                grouped.push_back(taps[static_cast<std::size_t>(j)]);
        }
    }
    const float* at(std::int64_t j, std::int64_t u) const {
        const std::size_t r = static_cast<std::size_t>(j % u);
        return grouped.data() + group_start[r] + static_cast<std::size_t>((group_top[r] - j) / u);
    }
};

// The taps of each ratio, made once: they depend on the ratio alone.
const PhaseTaps& phase_taps(unsigned up, unsigned down) {
    static std::mutex mu;
    static std::map<std::pair<unsigned, unsigned>, std::unique_ptr<const PhaseTaps>> made;
    std::lock_guard lock(mu);
    auto& taps = made[{up, down}];
    if (!taps) taps = std::make_unique<const PhaseTaps>(up, down);
    return *taps;
}

// The interior outputs in groups of 2 × W × period, summed side by side in vector registers: the
// outputs a period apart share their taps and read the input `step` further on, so with the input
// dealt into `step` streams (stream r holds inputs r, r + step, ...) the W sums of one register
// read W neighbours of one stream. Each lane adds its terms in the plain order, with a multiply
// and an add apart (the build contracts nothing), so every output keeps its plain value. Two
// registers of outputs side by side keep the adder busy. Gives the first output not done.
using Float16 = float __attribute__((vector_size(64)));
using Float8 = float __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));

#define QUENLO_GROUPS_BODY(V, W)                                                          \
    const std::int64_t group = 2 * W * period;                                            \
    for (; g + group <= to; g += group) {                                                 \
        for (std::int64_t p = 0; p < period; ++p) {                                       \
            const std::int64_t c = (g + p) * d, lo = lo_of(c), terms = hi_of(c) - lo + 1; \
            const float* h = taps.at(c - lo * u + half, u);                               \
            V a0 = {}, a1 = {};                                                           \
            std::int64_t r = lo % step, j = lo / step - first_stream;                     \
            for (std::int64_t t = 0; t < terms; ++t) {                                    \
                const float* xs = streams + r * stream_length + j;                        \
                V x0, x1;                                                                 \
                std::memcpy(&x0, xs, sizeof x0);                                          \
                std::memcpy(&x1, xs + W, sizeof x1);                                      \
                const float w = h[t];                                                     \
                a0 = a0 + x0 * w;                                                         \
                a1 = a1 + x1 * w;                                                         \
                if (++r == step) {                                                        \
                    r = 0;                                                                \
                    ++j;                                                                  \
                }                                                                         \
            }                                                                             \
            float* o = out + (g + p - begin);                                             \
            for (int k = 0; k < W; ++k) {                                                 \
                o[k * period] = a0[k];                                                    \
                o[(W + k) * period] = a1[k];                                              \
            }                                                                             \
        }                                                                                 \
    }                                                                                     \
    return g;

struct Groups {
    const PhaseTaps& taps;
    std::int64_t half, u, d, n, period, step, stream_length, first_stream, begin;
    const float* streams;
    float* out;
    std::int64_t lo_of(std::int64_t c) const {
        return (std::max<std::int64_t>(c - half, 0) + u - 1) / u;
    }
    std::int64_t hi_of(std::int64_t c) const { return std::min(n - 1, (c + half) / u); }
};

__attribute__((target("avx512f"))) std::int64_t groups_avx512(const Groups& run, std::int64_t g,
                                                              std::int64_t to) {
    const auto& [taps, half, u, d, n, period, step, stream_length, first_stream, begin, streams,
                 out] = run;
    auto lo_of = [&](std::int64_t c) { return run.lo_of(c); };
    auto hi_of = [&](std::int64_t c) { return run.hi_of(c); };
    QUENLO_GROUPS_BODY(Float16, 16)
}

__attribute__((target("avx2"))) std::int64_t groups_avx2(const Groups& run, std::int64_t g,
                                                         std::int64_t to) {
    const auto& [taps, half, u, d, n, period, step, stream_length, first_stream, begin, streams,
                 out] = run;
    auto lo_of = [&](std::int64_t c) { return run.lo_of(c); };
    auto hi_of = [&](std::int64_t c) { return run.hi_of(c); };
    QUENLO_GROUPS_BODY(Float8, 8)
}

std::int64_t groups_sse(const Groups& run, std::int64_t g, std::int64_t to) {
    const auto& [taps, half, u, d, n, period, step, stream_length, first_stream, begin, streams,
                 out] = run;
    auto lo_of = [&](std::int64_t c) { return run.lo_of(c); };
    auto hi_of = [&](std::int64_t c) { return run.hi_of(c); };
    QUENLO_GROUPS_BODY(Float4, 4)
}

#undef QUENLO_GROUPS_BODY

using GroupsKernel = std::int64_t (*)(const Groups&, std::int64_t, std::int64_t);

GroupsKernel groups_kernel() {
    static const GroupsKernel kernel = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &groups_avx512;
        if (__builtin_cpu_supports("avx2")) return &groups_avx2;
        return &groups_sse;
    }();
    return kernel;
}

}  // namespace

std::size_t resampled_length(std::size_t n, unsigned up, unsigned down) {
    if (n == 0 || up == 0 || down == 0) return 0;
    return (n * up + down - 1) / down;
}

void resample_ratio_range(std::span<const float> samples, unsigned up, unsigned down,
                          std::size_t first, std::size_t count, std::vector<float>& out) {
    out.resize(count);
    if (count == 0) return;
    const PhaseTaps& taps = phase_taps(up, down);
    const std::int64_t half = taps.half;
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t u = up, d = down;
    const float* x = samples.data();
    // Where output g's sum starts and ends in the input.
    auto lo_of = [&](std::int64_t c) { return (std::max<std::int64_t>(c - half, 0) + u - 1) / u; };
    auto hi_of = [&](std::int64_t c) { return std::min(n - 1, (c + half) / u); };
    // Each output is its own sum, its terms added from the first input on; any range therefore
    // equals that part of the whole, and the outputs may be worked out in any order.
    auto one = [&](std::int64_t g) {
        const std::int64_t c = g * d, lo = lo_of(c), hi = hi_of(c);
        const float* h = taps.at(c - lo * u + half, u);
        float acc = 0.0f;
        for (std::int64_t t = 0; t <= hi - lo; ++t) acc += x[lo + t] * h[t];
        return acc;
    };
    const std::int64_t begin = static_cast<std::int64_t>(first);
    const std::int64_t end = begin + static_cast<std::int64_t>(count);
    // Outputs whose sums the input's ends do not cut: c - half >= 0 and (c + half) / u < n. Their
    // taps repeat every `period` outputs, the input moving on by `step`.
    const std::int64_t period = u / std::gcd(u, d), step = period * d / u;
    std::int64_t inner_from = std::min(end, std::max(begin, (half + d - 1) / d));
    // (g * d + half) / u < n holds just while g * d < n * u - half.
    const std::int64_t inner_end = n * u > half ? (n * u - half + d - 1) / d : 0;
    const std::int64_t inner_to = std::clamp(inner_end, inner_from, end);
    std::int64_t g = begin;
    for (; g < inner_from && g < end; ++g) out[static_cast<std::size_t>(g - begin)] = one(g);
    if (inner_to > g) {
        // The input that the interior's sums read, dealt into its streams.
        const std::int64_t lo = lo_of(g * d), hi = hi_of((inner_to - 1) * d);
        const std::int64_t first_in = lo / step * step;
        const std::int64_t stream_length = (hi - first_in) / step + 1;
        std::vector<float> streams(static_cast<std::size_t>(step * stream_length), 0.0f);
        for (std::int64_t r = 0; r < step; ++r) {
            float* to = streams.data() + r * stream_length;
            for (std::int64_t i = first_in + r; i <= hi; i += step) *to++ = x[i];
        }
        const Groups run{
            taps,  half,           u,         d, n, period, step, stream_length, first_in / step,
            begin, streams.data(), out.data()};
        g = groups_kernel()(run, g, inner_to);
    }
    for (; g < end; ++g) out[static_cast<std::size_t>(g - begin)] = one(g);
}

std::vector<float> resample_ratio(std::span<const float> samples, unsigned up, unsigned down) {
    std::vector<float> out;
    resample_ratio_range(samples, up, down, 0, resampled_length(samples.size(), up, down), out);
    return out;
}

Result<std::shared_ptr<Watermarker>> Watermarker::load(const std::filesystem::path& model) {
    // The generator runs on blocks of half a second: on the calling thread alone a run takes no
    // longer than shared out, its session is made in a third of the time, and nothing spins.
    ASSIGN_OR_RETURN(auto session, load_onnx_session(model, {.threads = 1}),
                     fmt::format("load the watermark model {}", model.string()));
    return std::make_shared<Watermarker>(std::move(session));
}

Result<std::vector<float>> Watermarker::generate(std::span<const float> audio16) const {
    const OnnxInput inputs[] = {
        {"audio", {1, 1, static_cast<std::int64_t>(audio16.size())}, audio16},
        {"message", {1, 16}, std::span<const std::int64_t>(kWatermarkMessage)},
    };
    const char* const outputs[] = {"watermark"};
    std::lock_guard lock(mu_);
    ++runs_;
    ASSIGN_OR_RETURN(auto r, session_.run(inputs, outputs));
    const std::span<const float> w = r[0];
    return std::vector<float>(w.begin(), w.end());
}

WatermarkStream::WatermarkStream(std::shared_ptr<Watermarker> watermarker)
    : watermarker_(std::move(watermarker)) {
    context_.reserve(kContext);
    pending_.reserve(kBlock);
}

// Marks one block with the context in view; the part of the mark on the context and on the padding
// is dropped. The context then holds the last unmarked input.
Status WatermarkStream::mark_block(std::span<const float> block, std::vector<float>& out) {
    const std::size_t ctx = context_.size();
    const std::size_t h = ctx + block.size();
    const std::size_t o = (h + kPadTo - 1) / kPadTo * kPadTo;
    std::vector<float> buffer(o, 0.0f);
    std::copy(context_.begin(), context_.end(), buffer.begin());
    std::copy(block.begin(), block.end(), buffer.begin() + static_cast<std::ptrdiff_t>(ctx));

    const std::vector<float> a16 = resample_ratio(buffer, 2, 3);
    ASSIGN_OR_RETURN(auto w16, watermarker_->generate(a16));
    // Only the block's part of the mark is worked out at 24 kHz; past the mark's end it is 0.
    const std::size_t whole = resampled_length(w16.size(), 3, 2);
    const std::size_t made = whole > ctx ? std::min(block.size(), whole - ctx) : 0;
    std::vector<float> w24;
    resample_ratio_range(w16, 3, 2, ctx, made, w24);
    for (std::size_t j = 0; j < block.size(); ++j)
        out.push_back(block[j] + (j < made ? w24[j] : 0.0f));

    // buffer[0, h) is the old context followed by the block.
    const std::size_t keep = std::min(h, kContext);
    context_.assign(buffer.begin() + static_cast<std::ptrdiff_t>(h - keep),
                    buffer.begin() + static_cast<std::ptrdiff_t>(h));
    return {};
}

Result<std::vector<float>> WatermarkStream::push(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    std::vector<float> out;
    std::size_t taken = 0;
    Status status;
    while (pending_.size() - taken >= kBlock) {
        const std::span<const float> block(pending_.data() + taken, kBlock);
        taken += kBlock;
        if (out.empty()) out.reserve((pending_.size() / kBlock) * kBlock);
        status = mark_block(block, out);
        if (!status) break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    RETURN_IF_ERROR(status);
    return out;
}

Result<std::vector<float>> WatermarkStream::finish() {
    std::vector<float> block;
    block.swap(pending_);
    pending_.reserve(kBlock);
    std::vector<float> out;
    if (block.empty()) return out;
    out.reserve(block.size());
    RETURN_IF_ERROR(mark_block(block, out));
    return out;
}

Result<std::vector<float>> watermark_clip(const std::shared_ptr<Watermarker>& watermarker,
                                          std::span<const float> samples) {
    return watermark_clip(watermarker, samples, nullptr);
}

Result<std::vector<float>> watermark_clip(const std::shared_ptr<Watermarker>& watermarker,
                                          std::span<const float> samples,
                                          const MarkProgress& progress) {
    WatermarkStream stream(watermarker);
    if (!progress) {
        ASSIGN_OR_RETURN(auto out, stream.push(samples));
        ASSIGN_OR_RETURN(auto tail, stream.finish());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    // Two seconds a slice: the stream's output does not depend on how its input is cut.
    constexpr std::size_t kSlice = 4 * kBlock;
    std::vector<float> out;
    out.reserve(samples.size());
    for (std::size_t at = 0; at < samples.size(); at += kSlice) {
        ASSIGN_OR_RETURN(auto marked,
                         stream.push(samples.subspan(at, std::min(kSlice, samples.size() - at))));
        out.insert(out.end(), marked.begin(), marked.end());
        progress(out.size(), samples.size());
    }
    ASSIGN_OR_RETURN(auto tail, stream.finish());
    out.insert(out.end(), tail.begin(), tail.end());
    progress(out.size(), samples.size());
    return out;
}

Result<WatermarkDetector> WatermarkDetector::load(const std::filesystem::path& model) {
    // A check is a burst of up to 33 runs, most of them short: spinning workers would burn more
    // processor time between the runs than the runs themselves need.
    ASSIGN_OR_RETURN(auto session, load_onnx_session(model, {.spin = false}),
                     fmt::format("load the watermark detector {}", model.string()));
    return WatermarkDetector(std::move(session));
}

Result<OnnxOutputs> WatermarkDetector::run_model(std::span<const float> x16) const {
    const OnnxInput inputs[] = {
        {"audio", {1, 1, static_cast<std::int64_t>(x16.size())}, x16},
    };
    const char* const outputs[] = {"prob", "bits"};
    Result<OnnxOutputs> r;
    {
        std::lock_guard lock(session_->mu);
        ++runs_;
        r = session_->session.run(inputs, outputs);
    }
    RETURN_IF_ERROR(r);
    if ((*r)[1].size() < kBits * x16.size())
        return fail(fmt::format("the watermark detector gave {} bit scores for {} samples",
                                (*r)[1].size(), x16.size()));
    return r;
}

namespace {

// The stretches of the 16 kHz clip that the samples are cut from: from `whole` when the clip was
// resampled as a whole, else each resampled on its own (with the values the whole resampled clip
// has there).
void take_stretches(std::span<const float> samples, std::span<const float> whole,
                    std::size_t total16, std::vector<float>& stretches, std::vector<float>& piece) {
    stretches.resize(kSamplePieces * kStretch);
    for (std::size_t k = 0; k < kSamplePieces; ++k) {
        const std::size_t start = piece_start(total16, k);
        const auto to = stretches.begin() + static_cast<std::ptrdiff_t>(k * kStretch);
        if (!whole.empty()) {
            std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(start), kStretch, to);
        } else {
            resample_ratio_range(samples, 2, 3, start, kStretch, piece);
            std::copy(piece.begin(), piece.end(), to);
        }
    }
}

// What a run has seen so far: samples with presence above one half, and each bit's summed score.
struct Tally {
    std::size_t present = 0;
    std::size_t examined = 0;
    std::array<float, kBits> sums{};

    // Adds the answers for samples [from, to) of a model run over m samples.
    void add(const OnnxOutputs& r, std::size_t m, std::size_t from, std::size_t to) {
        const std::span<const float> prob = r[0];
        const std::span<const float> bits = r[1];
        present += static_cast<std::size_t>(std::count_if(
            prob.begin() + static_cast<std::ptrdiff_t>(from),
            prob.begin() + static_cast<std::ptrdiff_t>(to), [](float p) { return p > 0.5f; }));
        examined += to - from;
        // Each row is summed in order; the rows go side by side so that the sums overlap in time.
        for (std::size_t j = from; j < to; ++j)
            for (std::size_t i = 0; i < kBits; ++i) sums[i] += bits[i * m + j];
    }

    Detection detection() const {
        Detection d;
        d.share = static_cast<float>(present) / static_cast<float>(examined);
        for (std::size_t i = 0; i < kBits; ++i) {
            const std::int64_t bit = sums[i] / static_cast<float>(examined) > 0.0f ? 1 : 0;
            if (bit == kWatermarkMessage[i]) ++d.matched_bits;
        }
        return d;
    }
};

}  // namespace

Result<Detection> WatermarkDetector::run_once(std::span<const float> x16) const {
    const std::size_t n = x16.size() / kDetectorFrame * kDetectorFrame;
    if (n < kDetectorMinimum) return Detection{};
    ASSIGN_OR_RETURN(auto r, run_model(x16.first(n)));
    Tally tally;
    tally.add(r, n, 0, n);
    return tally.detection();
}

// A run over the 16 kHz form of the whole clip from `offset` on, made window by window: each
// window's answers are kept for its core only, and its context on both sides (whole blocks of the
// detector, more than the span its answers depend on) makes them those of one run over all of it.
// So memory stays that of one window at any length of clip.
Result<Detection> WatermarkDetector::run_windowed(std::span<const float> samples,
                                                  std::size_t offset, const DetectorWindow& window,
                                                  std::vector<float>& x) const {
    const std::size_t total16 = resampled_length(samples.size(), 2, 3);
    if (offset >= total16) return Detection{};
    const std::size_t n = (total16 - offset) / kDetectorFrame * kDetectorFrame;
    if (n < kDetectorMinimum) return Detection{};
    const std::size_t core = std::max<std::size_t>(window.core / kBlock16 * kBlock16, kBlock16);
    const std::size_t context = (window.context + kBlock16 - 1) / kBlock16 * kBlock16;
    Tally tally;
    for (std::size_t begin = 0; begin < n; begin += core) {
        const std::size_t end = std::min(n, begin + core);
        const std::size_t lo = begin >= context ? begin - context : 0;
        // The last window runs to the end, so no short window is left after it.
        const std::size_t hi = n - end < core / 4 + context ? n : end + context;
        const std::size_t stop = hi == n ? n : end;
        resample_ratio_range(samples, 2, 3, offset + lo, hi - lo, x);
        ASSIGN_OR_RETURN(auto r, run_model(x));
        tally.add(r, hi - lo, begin - lo, stop - lo);
        if (stop == n) break;
    }
    return tally.detection();
}

bool detector_examines(std::size_t samples) {
    return resampled_length(samples, 2, 3) / kDetectorFrame * kDetectorFrame >= kDetectorMinimum;
}

Result<Detection> WatermarkDetector::detect(std::span<const float> samples,
                                            const DetectorWindow& window) const {
    const std::size_t total16 = resampled_length(samples.size(), 2, 3);
    // A clip that fits one window is resampled once and shared by every offset's run.
    std::vector<float> whole;
    const bool windowed = total16 > window.core + 2 * window.context;
    if (!windowed) whole = resample_ratio(samples, 2, 3);
    std::vector<float> window_input;  // one window's 16 kHz input, reused from run to run
    auto run_at = [&](std::size_t offset) -> Result<Detection> {
        if (windowed) return run_windowed(samples, offset, window, window_input);
        if (offset >= whole.size()) return Detection{};
        return run_once(std::span<const float>(whole).subspan(offset));
    };

    ASSIGN_OR_RETURN(const auto whole0, run_at(0));
    Detection best = whole0;

    const bool sampled = total16 >= kSampledFrom;
    std::vector<float> stretches, sample, piece;
    auto run_sample = [&](std::size_t offset) {
        if (stretches.empty()) take_stretches(samples, whole, total16, stretches, piece);
        take_sample(stretches, offset, sample);
        return run_once(sample);
    };
    std::optional<Detection> sample0;  // offset 0's sample, run once a later sample reads 16 bits
    for (std::size_t offset = kOffsetStep; offset <= kLastOffset; offset += kOffsetStep) {
        if (found(best) || offset >= total16) break;
        if (sampled) {
            ASSIGN_OR_RETURN(auto s, run_sample(offset));
            if (s.matched_bits != kBits) continue;
            if (!sample0) {
                ASSIGN_OR_RETURN(auto s0, run_sample(0));
                sample0 = s0;
            }
            // Both samples cover the same stretches of the clip, so their difference tells how
            // this offset's whole run would differ from offset 0's.
            if (whole0.share + (s.share - sample0->share) <= kPromisingShare) continue;
        }
        ASSIGN_OR_RETURN(auto r, run_at(offset));
        if (better(r, best)) best = r;
    }
    return best;
}

}  // namespace quenlo
