#include "apps/studio/src/speaking/synthesis.h"

#include <array>
#include <cmath>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/hand_off.h"
#include "voice-engine/stretch.h"
#include "voice-engine/text.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

constexpr std::size_t kSameVoicePause = 2880;    // 0.12 s
constexpr std::size_t kVoiceChangePause = 8400;  // 0.35 s

}  // namespace

namespace {

// The pieces synthesised in order, each piece's samples and the pauses between pieces handed to
// `take` as they come. True when every piece is made; false when the cancel flag stopped it.
Result<bool> speak_pieces(const Engine& engine, const SpeechPrefs& prefs,
                          const std::vector<SpeechPiece>& pieces, Language hint,
                          const std::atomic<bool>& cancel, const SynthesisProgress& progress,
                          const std::function<void(std::span<const float>)>& take) {
    std::uint64_t made = 0;
    const SpeechSink sink = [&](std::span<const float> chunk) {
        made += chunk.size();
        take(chunk);
        return true;
    };
    static constexpr std::array<float, kVoiceChangePause> kSilence{};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // Voices are compared by identity: the voice cache hands out one reference per id.
            bool same = pieces[i].voice == pieces[i - 1].voice;
            sink(std::span(kSilence).first(same ? kSameVoicePause : kVoiceChangePause));
        }
        std::string spoken = apply_replacements(pieces[i].text, prefs.pronunciations);
        ASSIGN_OR_RETURN(bool done,
                         engine.synthesize(spoken, hint, *pieces[i].voice, cancel, sink));
        if (!done) return false;
        if (progress) {
            float secs = static_cast<float>(made) / 24000.0f / prefs.speed;
            progress(i + 1, pieces.size(), secs);
        }
    }
    return true;
}

// The stretch and the watermark of finish_speech as a stream: the samples given out, in order,
// are those finish_speech gives for all the input at once. The stretched speech is cut at the end
// to its length at the reading speed, so only the part that no cut can drop goes on to the
// watermark while the input comes.
class FinishStream {
  public:
    FinishStream(float speed, std::shared_ptr<Watermarker> watermarker)
        : stretcher_(speed),
          passes_(std::fabs(stretcher_.speed() - 1.0) < 0.01),
          cuts_(std::fabs(speed - 1.0f) >= 0.01f),
          marks_(std::move(watermarker)) {}

    Status push(std::span<const float> samples, const FinishedSink& out) {
        taken_ += samples.size();
        if (passes_) return mark(samples, out);  // the stretcher would hand them on unchanged
        stretcher_.push(samples, stretched_);
        std::size_t ready = stretched_.size();
        if (cuts_) {
            // The final length is at least this, whatever comes after.
            const auto kept = static_cast<std::uint64_t>(
                std::round(static_cast<double>(taken_) / stretcher_.speed()));
            ready = kept > passed_ ? std::min<std::uint64_t>(ready, kept - passed_) : 0;
        }
        return pass(ready, out);
    }

    Status finish(const FinishedSink& out) {
        stretcher_.finish(stretched_);
        const auto target = static_cast<std::uint64_t>(
            std::round(static_cast<double>(taken_) / stretcher_.speed()));
        if (cuts_ && passed_ + stretched_.size() >= target)
            stretched_.resize(static_cast<std::size_t>(target - passed_));
        RETURN_IF_ERROR(pass(stretched_.size(), out));
        ASSIGN_OR_RETURN(auto tail, marks_.finish());
        if (!tail.empty()) out(tail);
        return {};
    }

  private:
    // The first `n` stretched samples through the watermark.
    Status pass(std::size_t n, const FinishedSink& out) {
        if (n == 0) return {};
        Status marked = mark(std::span<const float>(stretched_).first(n), out);
        stretched_.erase(stretched_.begin(), stretched_.begin() + static_cast<std::ptrdiff_t>(n));
        return marked;
    }
    Status mark(std::span<const float> samples, const FinishedSink& out) {
        passed_ += samples.size();
        ASSIGN_OR_RETURN(auto marked, marks_.push(samples));
        if (!marked.empty()) out(marked);
        return {};
    }

    TimeStretcher stretcher_;
    bool passes_;
    bool cuts_;
    WatermarkStream marks_;
    std::vector<float> stretched_;  // not yet through the watermark
    std::uint64_t taken_ = 0;       // samples pushed
    std::uint64_t passed_ = 0;      // stretched samples through the watermark
};

// Runs a FinishStream on a kept thread, fed through a queue, so the stretch and the watermark of
// what is made go on while the next pieces are synthesised (on the caller's thread when no thread
// can be had). The first error stops the work and is kept for `finish`.
class FinishThread {
  public:
    FinishThread(float speed, std::shared_ptr<Watermarker> watermarker, const FinishedSink& out)
        : stream_(speed, std::move(watermarker)), out_(out) {}

    void give(std::span<const float> samples) { runs_.give({samples.begin(), samples.end()}); }

    // Once every run given is through: the rest of the speech, or the first error.
    Status finish() {
        runs_.close();
        if (status_) status_ = stream_.finish(out_);
        return status_;
    }

  private:
    FinishStream stream_;
    const FinishedSink& out_;
    Status status_;
    HandOff<std::vector<float>> runs_{[this](std::vector<float>& run) {
        if (status_) status_ = stream_.push(run, out_);
    }};
};

}  // namespace

SynthesisResult synthesize_text(AppState& state, std::string_view text,
                                std::shared_ptr<const Voice> voice, bool conversations_allowed,
                                const std::atomic<bool>& cancel, const SynthesisProgress& progress,
                                const Translate& translate, const FinishProgress& finishing) {
    ASSIGN_OR_RETURN(auto engine, ready_engine(state, translate));
    const SpeechPrefs prefs = speech_prefs(state);
    std::vector<SpeechPiece> pieces =
        make_pieces(state, text, std::move(voice), conversations_allowed).pieces;
    if (pieces.empty()) return fail(translate("There's no text to read."));

    std::vector<float> samples;
    ASSIGN_OR_RETURN(bool done, speak_pieces(*engine, prefs, pieces, detect_language(text), cancel,
                                             progress, [&samples](std::span<const float> run) {
                                                 samples.insert(samples.end(), run.begin(),
                                                                run.end());
                                             }));
    if (!done) return std::nullopt;
    ASSIGN_OR_RETURN(auto finished,
                     finish_speech(samples, prefs.speed, engine->watermarker(), finishing));
    return std::optional<std::vector<float>>(std::move(finished));
}

Result<bool> stream_text(AppState& state, std::string_view text, std::shared_ptr<const Voice> voice,
                         bool conversations_allowed, const std::atomic<bool>& cancel,
                         const SynthesisProgress& progress, const Translate& translate,
                         const FinishedSink& out) {
    ASSIGN_OR_RETURN(auto engine, ready_engine(state, translate));
    const SpeechPrefs prefs = speech_prefs(state);
    std::vector<SpeechPiece> pieces =
        make_pieces(state, text, std::move(voice), conversations_allowed).pieces;
    if (pieces.empty()) return fail(translate("There's no text to read."));

    FinishThread finishing(prefs.speed, engine->watermarker(), out);
    ASSIGN_OR_RETURN(
        bool done, speak_pieces(*engine, prefs, pieces, detect_language(text), cancel, progress,
                                [&finishing](std::span<const float> run) { finishing.give(run); }));
    if (!done) return false;
    RETURN_IF_ERROR(finishing.finish());
    return true;
}

Result<std::vector<float>> finish_speech(std::span<const float> spoken, float speed,
                                         const std::shared_ptr<Watermarker>& watermarker,
                                         const FinishProgress& progress) {
    if (!progress) return watermark_clip(watermarker, time_stretch(spoken, speed));
    // Both stages take seconds for long speech: each tells how far it has come, slice by slice.
    progress(FinishStage::stretch, 0, spoken.size());
    const std::vector<float> stretched = time_stretch(
        spoken, speed,
        [&](std::size_t done, std::size_t total) { progress(FinishStage::stretch, done, total); });
    progress(FinishStage::mark, 0, stretched.size());
    return watermark_clip(watermarker, stretched, [&](std::size_t done, std::size_t total) {
        progress(FinishStage::mark, done, total);
    });
}

std::string pcm16_bytes(std::span<const float> samples) {
    std::string out;
    out.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = samples[i];
        auto v = std::isnan(s) ? std::int16_t{0}
                               : static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<char>(u & 0xFF);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace quenlo
