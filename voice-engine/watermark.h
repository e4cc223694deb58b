// The audio watermark: a generator model adds a faint keyed mark carrying the system's 16-bit
// message to 24 kHz speech, block by block as a stream or to a whole clip, and a detector model
// reads it back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "voice-engine/ort.h"

namespace quenlo {

// The system's watermark message; element i is bit i. Marks made with another message are not ours.
inline constexpr std::array<std::int64_t, 16> kWatermarkMessage = {1, 0, 1, 1, 0, 0, 1, 0,
                                                                   1, 1, 1, 0, 0, 1, 0, 0};

// The watermark generator: one model session shared by every speaking path, its runs serialised.
// Held through std::shared_ptr; each WatermarkStream keeps a reference.
class Watermarker {
  public:
    // Errors carry the context "load the watermark model {path}".
    static Result<std::shared_ptr<Watermarker>> load(const std::filesystem::path& model);

    // The watermark for 16 kHz audio, read as one flat sequence (normally as long as the audio).
    Result<std::vector<float>> generate(std::span<const float> audio16) const;

    // Number of model runs so far (diagnostics and tests).
    std::size_t model_runs() const { return runs_.load(); }

    explicit Watermarker(OnnxSession session) : session_(std::move(session)) {}

  private:
    mutable std::mutex mu_;
    OnnxSession session_;
    mutable std::atomic<std::size_t> runs_ = 0;
};

// Marks a stream of 24 kHz speech in blocks of 12,000 samples, each with up to 200 ms of the
// preceding (unmarked) input as context. push and finish together return exactly as many samples
// as were pushed, in order, however the input is cut. One thread at a time.
class WatermarkStream {
  public:
    explicit WatermarkStream(std::shared_ptr<Watermarker> watermarker);

    // Appends the samples and returns the marked samples of every completed block.
    Result<std::vector<float>> push(std::span<const float> samples);
    // Marks what is still pending as one block. The stream may be pushed again afterwards and goes
    // on with its context.
    Result<std::vector<float>> finish();

  private:
    Status mark_block(std::span<const float> block, std::vector<float>& out);

    std::vector<float> context_;  // at most 4,800 unmarked input samples
    std::vector<float> pending_;  // fewer than 12,000 samples between calls
    std::shared_ptr<Watermarker> watermarker_;
};

// The whole clip marked; same length. An empty clip runs no model.
Result<std::vector<float>> watermark_clip(const std::shared_ptr<Watermarker>& watermarker,
                                          std::span<const float> samples);
// The same, marked in slices of a few blocks; `progress` is told after each slice how many of the
// samples are marked.
using MarkProgress = std::function<void(std::size_t done, std::size_t total)>;
Result<std::vector<float>> watermark_clip(const std::shared_ptr<Watermarker>& watermarker,
                                          std::span<const float> samples,
                                          const MarkProgress& progress);

struct Detection {
    float share = 0;                 // share of examined 16 kHz samples with presence above 0.5
    std::uint32_t matched_bits = 0;  // bits of kWatermarkMessage read back correctly, 0..16
};

// How a long clip is walked: runs of the model over `core` samples at 16 kHz, each with `context`
// samples of the clip on both sides. A clip of at most core + 2 context samples is one run.
// The model answers 17 values per sample, so a window's outputs take 68 bytes a sample: windows
// of 14 s keep them near the size of the short sampled runs, and the first check of a process
// touches about 15 MB of fresh memory for them instead of 70 MB (in a virtual machine every
// first-touched page is a costly fault), for a quarter more model input on a long clip.
struct DetectorWindow {
    std::size_t core = 160'000;  // 10 s
    // 2 s, beyond the 1.1 s on each side that an answer looks at (only the answers within 1 s of
    // the clip's own ends look further in, and those lie in the first or the last window).
    std::size_t context = 32'000;
};

// The watermark detector: one model session, owned by the code that loaded it.
class WatermarkDetector {
  public:
    // Errors carry the context "load the watermark detector {path}".
    static Result<WatermarkDetector> load(const std::filesystem::path& model);

    // Examines 24 kHz samples, trying 16 kHz offsets 0, 10, ..., 310 until the mark is found, and
    // returns the best run over the whole clip. On a clip of 19.2 s or longer, each offset after 0
    // is first tried on a 9.6 s sample spread over the clip, and run over the whole clip only when
    // its sample reads all 16 bits and points to a share near a find's; an unmarked clip so costs
    // one whole run and 31 short ones.
    // Memory stays that of one window of `window`, whatever the length of the clip.
    Result<Detection> detect(std::span<const float> samples,
                             const DetectorWindow& window = {}) const;

    // Number of model runs so far, the short runs on samples included.
    std::size_t model_runs() const { return runs_; }

    explicit WatermarkDetector(OnnxSession session)
        : session_(std::make_unique<Guarded>(std::move(session))) {}

  private:
    Result<OnnxOutputs> run_model(std::span<const float> x16) const;
    Result<Detection> run_once(std::span<const float> x16) const;
    Result<Detection> run_windowed(std::span<const float> samples, std::size_t offset,
                                   const DetectorWindow& window, std::vector<float>& x) const;

    struct Guarded {
        explicit Guarded(OnnxSession s) : session(std::move(s)) {}
        std::mutex mu;
        OnnxSession session;
    };
    std::unique_ptr<Guarded> session_;
    mutable std::size_t runs_ = 0;
};

// Polyphase windowed-sinc resampling by an integer ratio: the output is at up/down times the input
// rate, ceil(n * up / down) samples long.
std::vector<float> resample_ratio(std::span<const float> samples, unsigned up, unsigned down);

// The length resample_ratio gives for n samples.
std::size_t resampled_length(std::size_t n, unsigned up, unsigned down);

// Outputs [first, first + count) of resample_ratio(samples, up, down), into `out`.
void resample_ratio_range(std::span<const float> samples, unsigned up, unsigned down,
                          std::size_t first, std::size_t count, std::vector<float>& out);

}  // namespace quenlo
