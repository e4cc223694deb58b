// The first sentence after start, as a whole-process tool for bench/first_sentence.sh: loads the
// speech engine on the build's models, speaks one sentence in the model's own voice, marks it and
// writes it as a 16-bit WAV file, as the program's one-shot synthesis does, then ends.
//   quenlo_speak OUT.wav TEXT
// QUENLO_RUN_PHASES=1 prints the time of each phase (the engine load, speaking, the mark,
// writing) to standard error.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench/phases.h"
#include "platform/system/memory.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "voice-engine/text.h"
#include "voice-engine/voice.h"
#include "voice-engine/watermark.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo;

const fs::path kModels = QUENLO_MODELS_DIR;

int failed(const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quenlo_speak OUT.wav TEXT\n");
        return 2;
    }
    platform::tune_heap_for_audio();
    bench::Phases phases;
    constexpr Language kLanguages[] = {Language::En};
    set_languages(kLanguages, Language::En);
    set_engine_log_level(3);
    auto engine = Engine::load(kModels / "qwen-talker-0.6b-base-Q8_0.gguf",
                               kModels / "qwen-tokenizer-12hz-F32.gguf",
                               kModels / "audioseal-16bit-generator.onnx");
    if (!engine) return failed(engine.error());
    phases.done("load");
    Voice voice;  // the model's own voice
    voice.talker = (*engine)->name();
    std::vector<float> samples;
    std::atomic<bool> cancel{false};
    auto spoken = (*engine)->synthesize(
        argv[2], Language::En, voice, cancel, [&samples](std::span<const float> chunk) {
            samples.insert(samples.end(), chunk.begin(), chunk.end());
            return true;
        });
    if (!spoken) return failed(spoken.error());
    phases.done("speak");
    auto marked = watermark_clip((*engine)->watermarker(), samples);
    if (!marked) return failed(marked.error());
    phases.done("mark");
    if (auto w = write_wav(argv[1], *marked, kSpeechRate); !w) return failed(w.error());
    phases.done("write");
    return 0;
}
