// Speech from espeak-ng: a voice's style from its embedding, the synthesiser behind one
// process-wide lock, resampling from 22,050 Hz to 24 kHz, and delivery in chunks of whole frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "qwen.h"

namespace qwen {

// How espeak-ng is asked to speak in a voice.
struct VoiceStyle {
    std::string variant;  // espeak-ng voice variant such as "m3"; empty for the language's own
    int pitch = 50;       // espeak-ng base pitch, 0..100
    int range = 50;       // espeak-ng pitch range, 0..100
    int rate = 175;       // words per minute
    double shift = 1.0;   // spectral scale: the synthesiser's take is played back this much faster
    double tilt = 0.0;    // brightness, -0.5..0.5: y = x + tilt * (x - previous x)
    bool operator==(const VoiceStyle&) const = default;
};

// The style for a speaker embedding (empty: the model's own voice). With a reference transcript
// and its frame count, the speaking rate follows the reference's characters per second. The same
// inputs always give the same style.
VoiceStyle style_for(std::span<const float> embedding, std::string_view ref_text,
                     std::int32_t ref_frames);

// The espeak-ng voice for a language name ("english" -> "en-us"); empty when unknown.
std::string_view espeak_language(std::string_view name);

// Starts espeak-ng once per process; `data` is the folder holding espeak-ng-data, or null.
quenlo::Status start_synthesiser(const char* data);

struct SynthRequest {
    std::string_view text;  // valid UTF-8
    std::string_view espeak_voice;
    VoiceStyle style;
    float speed = 1.0f;
    float volume = 1.0f;
    float pitch_scale = 1.0f;
    std::int64_t max_samples = 0;
    std::int64_t chunk_samples = QT_FRAME_SAMPLES;
    int resampler_taps = 8;  // 8, 16 or 32
    qt_cancel_callback cancel = nullptr;
    void* cancel_user = nullptr;
    qt_audio_callback audio = nullptr;
    void* audio_user = nullptr;
    std::vector<float>* collect = nullptr;  // receives the take when `audio` is null
};

// Speaks one request: espeak-ng on this thread under the process-wide lock, the callbacks on a
// delivery thread. QT_OK, QT_ERR_STOPPED, or an error code with `error` set.
std::int32_t synthesise(const SynthRequest& request, std::string& error);

}  // namespace qwen
