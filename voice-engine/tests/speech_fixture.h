// Real speech for the tests and benchmarks that need it: the speech engine on the models the build
// writes (QUENLO_MODELS_DIR, which quenlo_use_speech_models defines), and recordings made by the
// espeak-ng command line.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system/process.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "voice-engine/text.h"

namespace quenlo::testing_support {

inline const std::filesystem::path kModelsDir = QUENLO_MODELS_DIR;
inline const std::filesystem::path kTalkerModel = kModelsDir / "qwen-talker-0.6b-base-Q8_0.gguf";
inline const std::filesystem::path kTokenizerModel = kModelsDir / "qwen-tokenizer-12hz-F32.gguf";
inline const std::filesystem::path kGeneratorModel = kModelsDir / "audioseal-16bit-generator.onnx";
inline const std::filesystem::path kDetectorModel = kModelsDir / "audioseal-16bit-detector.onnx";

// What the speaker of a voice recording says.
inline constexpr char kRecordingTranscript[] =
    "My voice is my own, and this short recording lets the program speak the way I do.";

inline constexpr Language kEnglishOnly[] = {Language::En};

// The engine on the build's models, after setting the reading languages (English the fallback)
// and keeping the library's log to warnings and worse.
inline Result<std::shared_ptr<const Engine>> load_speech_engine(
    std::span<const Language> languages = kEnglishOnly) {
    set_languages(languages, Language::En);
    set_engine_log_level(3);
    return Engine::load(kTalkerModel, kTokenizerModel, kGeneratorModel);
}

// What espeak-ng says of `text` in its voice `voice` ("en+m3"), decoded and resampled to 24 kHz as
// an imported recording would be. The speech goes through the file `wav`, removed afterwards.
inline Result<std::vector<float>> espeak_recording(const std::string& voice,
                                                   const std::string& text,
                                                   const std::filesystem::path& wav) {
    ASSIGN_OR_RETURN(auto code,
                     platform::run_program({"espeak-ng", "-v", voice, "-w", wav.string(), text}),
                     "espeak-ng");
    if (code != 0) return fail(fmt::format("espeak-ng exited with {}", code));
    auto decoded = decode_file(wav);
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
    RETURN_IF_ERROR(decoded);
    return resample(decoded->samples, decoded->sample_rate, kSpeechRate);
}

}  // namespace quenlo::testing_support
