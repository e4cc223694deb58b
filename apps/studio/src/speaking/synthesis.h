// One-shot synthesis: a whole text as one finished buffer (mono f32 at 24,000 Hz, at the reading
// speed, with the pauses between pieces and the watermark embedded), for the paths that make files
// or clips instead of playing live.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "base/error.h"
#include "voice-engine/voice.h"

namespace quenlo {

struct AppState;
class Watermarker;

// Called after each finished piece: pieces done, pieces in all, seconds of audio so far at the
// final speed.
using SynthesisProgress =
    std::function<void(std::uint64_t done, std::uint64_t total, float audio_secs)>;

// The work on the whole speech after its last piece, in this order.
enum class FinishStage { stretch, mark };
// Called as a stage begins (done 0) and after each slice of it: samples done of `total`.
using FinishProgress = std::function<void(FinishStage stage, std::size_t done, std::size_t total)>;

// The samples; none when the cancel flag stopped the synthesis; or the error with its causes.
using SynthesisResult = std::expected<std::optional<std::vector<float>>, Error>;

// Blocks for the whole synthesis; never called on the thread that serves the front end.
SynthesisResult synthesize_text(AppState& state, std::string_view text,
                                std::shared_ptr<const Voice> voice, bool conversations_allowed,
                                const std::atomic<bool>& cancel, const SynthesisProgress& progress,
                                const Translate& translate, const FinishProgress& finishing = {});

// Takes the finished speech of stream_text run by run, in order, one call at a time.
using FinishedSink = std::function<void(std::span<const float>)>;

// The speech synthesize_text gives, handed to `out` as it is finished instead of in one buffer:
// the stretch and the watermark run on a kept thread (base/hand_off.h) while the next pieces are
// synthesised, and `out` is called there (the last runs on the calling thread). True once all of
// it has been handed on; false when the cancel flag stopped it; its errors are synthesize_text's.
Result<bool> stream_text(AppState& state, std::string_view text, std::shared_ptr<const Voice> voice,
                         bool conversations_allowed, const std::atomic<bool>& cancel,
                         const SynthesisProgress& progress, const Translate& translate,
                         const FinishedSink& out);

// The speech of a whole text as the one-shot paths hand it on: stretched to the reading speed,
// then marked.
Result<std::vector<float>> finish_speech(std::span<const float> spoken, float speed,
                                         const std::shared_ptr<Watermarker>& watermarker,
                                         const FinishProgress& progress = {});

// Headerless 16-bit little-endian PCM: each sample clamped to [-1, 1], times 32,767, truncated
// toward zero; NaN gives 0.
std::string pcm16_bytes(std::span<const float> samples);

}  // namespace quenlo
