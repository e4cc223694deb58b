#include "apps/studio/src/speaking/synthesis.h"

#include <cmath>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "voice-engine/stretch.h"
#include "voice-engine/text.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

constexpr std::size_t kSameVoicePause = 2880;    // 0.12 s
constexpr std::size_t kVoiceChangePause = 8400;  // 0.35 s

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

    const Language hint = detect_language(text);
    std::vector<float> samples;
    const SpeechSink sink = [&samples](std::span<const float> chunk) {
        samples.insert(samples.end(), chunk.begin(), chunk.end());
        return true;
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // Voices are compared by identity: the voice cache hands out one reference per id.
            bool same = pieces[i].voice == pieces[i - 1].voice;
            samples.resize(samples.size() + (same ? kSameVoicePause : kVoiceChangePause), 0.0f);
        }
        std::string spoken = apply_replacements(pieces[i].text, prefs.pronunciations);
        ASSIGN_OR_RETURN(bool done,
                         engine->synthesize(spoken, hint, *pieces[i].voice, cancel, sink));
        if (!done) return std::nullopt;
        if (progress) {
            float secs = static_cast<float>(samples.size()) / 24000.0f / prefs.speed;
            progress(i + 1, pieces.size(), secs);
        }
    }
    ASSIGN_OR_RETURN(auto finished,
                     finish_speech(samples, prefs.speed, engine->watermarker(), finishing));
    return std::optional<std::vector<float>>(std::move(finished));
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
