#include "voice-engine/watermark.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <fmt/format.h>

namespace quenlo {

namespace {

constexpr std::size_t kBlock = 12'000;    // 0.5 s at 24 kHz
constexpr std::size_t kContext = 4'800;   // 200 ms at 24 kHz
constexpr std::size_t kPadTo = 480;       // 20 ms at 24 kHz; 320 samples at 16 kHz
constexpr std::size_t kDetectorFrame = 320;
constexpr std::size_t kDetectorMinimum = 3'200;  // 0.2 s at 16 kHz
constexpr std::size_t kOffsetStep = 10;
constexpr std::size_t kLastOffset = 310;
constexpr std::size_t kBits = 16;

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

// The pieces of x from `offset` on that stand for the whole clip, joined into `sample`.
// x holds at least kSampledFrom samples.
void take_sample(std::span<const float> x, std::size_t offset, std::vector<float>& sample) {
    const std::size_t span = x.size() - kLastOffset - kPieceLength;
    sample.resize(kSampleLength);
    for (std::size_t k = 0; k < kSamplePieces; ++k) {
        const std::size_t start = k * span / (kSamplePieces - 1) / kPieceAlign * kPieceAlign;
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(start + offset), kPieceLength,
                    sample.begin() + static_cast<std::ptrdiff_t>(k * kPieceLength));
    }
}

}  // namespace

std::vector<float> resample_ratio(std::span<const float> samples, unsigned up, unsigned down) {
    if (samples.empty() || up == 0 || down == 0) return {};
    const std::int64_t m_max = std::max(up, down);
    const std::int64_t half = 16 * m_max;
    const double fc = 0.95 / static_cast<double>(m_max);
    std::vector<float> taps(static_cast<std::size_t>(2 * half + 1));
    for (std::int64_t m = -half; m <= half; ++m) {
        const double y = fc * static_cast<double>(m);
        const double sinc = m == 0 ? 1.0 : std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
        const double a = std::numbers::pi * static_cast<double>(m) / static_cast<double>(half);
        const double window = 0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        taps[static_cast<std::size_t>(m + half)] = static_cast<float>(up * fc * sinc * window);
    }

    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t u = up;
    const std::int64_t out_len = (n * u + down - 1) / down;
    std::vector<float> out(static_cast<std::size_t>(out_len));
    const float* x = samples.data();
    const float* h = taps.data() + half;  // h[m] for m in -half..half
    for (std::int64_t i = 0; i < out_len; ++i) {
        const std::int64_t c = i * down;
        const std::int64_t first = (std::max<std::int64_t>(c - half, 0) + u - 1) / u;
        const std::int64_t last = std::min(n - 1, (c + half) / u);
        float acc = 0.0f;
        for (std::int64_t k = first; k <= last; ++k) acc += x[k] * h[c - k * u];
        out[static_cast<std::size_t>(i)] = acc;
    }
    return out;
}

Result<std::shared_ptr<Watermarker>> Watermarker::load(const std::filesystem::path& model) {
    auto session = load_onnx_session(model);
    if (!session)
        return std::unexpected(
            std::move(session.error()).context(fmt::format("load the watermark model {}",
                                                           model.string())));
    return std::make_shared<Watermarker>(std::move(*session));
}

Result<std::vector<float>> Watermarker::generate(std::span<const float> audio16) const {
    const OnnxInput inputs[] = {
        {"audio", {1, 1, static_cast<std::int64_t>(audio16.size())}, audio16},
        {"message", {1, 16}, std::span<const std::int64_t>(kWatermarkMessage)},
    };
    const char* const outputs[] = {"watermark"};
    std::lock_guard lock(mu_);
    ++runs_;
    auto r = session_.run(inputs, outputs);
    if (!r) return std::unexpected(r.error());
    const std::span<const float> w = (*r)[0];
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
    auto w16 = watermarker_->generate(a16);
    if (!w16) return std::unexpected(w16.error());
    std::vector<float> w24 = resample_ratio(*w16, 3, 2);
    if (w24.size() < o) w24.resize(o, 0.0f);

    for (std::size_t j = 0; j < block.size(); ++j) out.push_back(block[j] + w24[ctx + j]);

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
    if (!status) return std::unexpected(status.error());
    return out;
}

Result<std::vector<float>> WatermarkStream::finish() {
    std::vector<float> block;
    block.swap(pending_);
    pending_.reserve(kBlock);
    std::vector<float> out;
    if (block.empty()) return out;
    out.reserve(block.size());
    if (auto s = mark_block(block, out); !s) return std::unexpected(s.error());
    return out;
}

Result<std::vector<float>> watermark_clip(const std::shared_ptr<Watermarker>& watermarker,
                                          std::span<const float> samples) {
    WatermarkStream stream(watermarker);
    auto out = stream.push(samples);
    if (!out) return out;
    auto tail = stream.finish();
    if (!tail) return tail;
    out->insert(out->end(), tail->begin(), tail->end());
    return out;
}

Result<WatermarkDetector> WatermarkDetector::load(const std::filesystem::path& model) {
    auto session = load_onnx_session(model);
    if (!session)
        return std::unexpected(
            std::move(session.error()).context(fmt::format("load the watermark detector {}",
                                                           model.string())));
    return WatermarkDetector(std::move(*session));
}

Result<Detection> WatermarkDetector::run_once(std::span<const float> x16) const {
    const std::size_t n = x16.size() / kDetectorFrame * kDetectorFrame;
    if (n < kDetectorMinimum) return Detection{};
    const OnnxInput inputs[] = {
        {"audio", {1, 1, static_cast<std::int64_t>(n)}, x16.first(n)},
    };
    const char* const outputs[] = {"prob", "bits"};
    Result<OnnxOutputs> r;
    {
        std::lock_guard lock(session_->mu);
        ++runs_;
        r = session_->session.run(inputs, outputs);
    }
    if (!r) return std::unexpected(r.error());
    const std::span<const float> prob = (*r)[0];
    const std::span<const float> bits = (*r)[1];
    if (bits.size() < kBits * n)
        return fail(fmt::format("the watermark detector gave {} bit scores for {} samples",
                                bits.size(), n));

    Detection d;
    const auto present = std::count_if(prob.begin(), prob.end(), [](float p) { return p > 0.5f; });
    d.share = static_cast<float>(present) / static_cast<float>(n);
    // Each row is summed in order; the rows go side by side so that the sums overlap in time.
    std::array<float, kBits> sums{};
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < kBits; ++i) sums[i] += bits[i * n + j];
    for (std::size_t i = 0; i < kBits; ++i) {
        const std::int64_t bit = sums[i] / static_cast<float>(n) > 0.0f ? 1 : 0;
        if (bit == kWatermarkMessage[i]) ++d.matched_bits;
    }
    return d;
}

Result<Detection> WatermarkDetector::detect(std::span<const float> samples) const {
    const std::vector<float> x = resample_ratio(samples, 2, 3);
    const auto whole0 = run_once(x);
    if (!whole0) return whole0;
    Detection best = *whole0;

    const bool sampled = x.size() >= kSampledFrom;
    std::vector<float> sample;
    auto run_sample = [&](std::size_t offset) {
        take_sample(x, offset, sample);
        return run_once(sample);
    };
    std::optional<Detection> sample0;  // offset 0's sample, run once a later sample reads 16 bits
    for (std::size_t offset = kOffsetStep; offset <= kLastOffset; offset += kOffsetStep) {
        if (found(best) || offset >= x.size()) break;
        if (sampled) {
            auto s = run_sample(offset);
            if (!s) return s;
            if (s->matched_bits != kBits) continue;
            if (!sample0) {
                auto s0 = run_sample(0);
                if (!s0) return s0;
                sample0 = *s0;
            }
            // Both samples cover the same stretches of the clip, so their difference tells how
            // this offset's whole run would differ from offset 0's.
            if (whole0->share + (s->share - sample0->share) <= kPromisingShare) continue;
        }
        auto r = run_once(std::span<const float>(x).subspan(offset));
        if (!r) return r;
        if (better(*r, best)) best = *r;
    }
    return best;
}

}  // namespace quenlo
