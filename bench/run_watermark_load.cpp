// The engine's first step alone, as a whole-process tool for bench/first_sentence.sh: loads the
// watermark generator (ONNX Runtime's library, its environment and the model's session, as the
// engine's load does before anything else), then ends. Its time is the part of the first sentence
// that no work of ours comes before or overlaps.
//   quenlo_watermark_load
#include <cstdio>
#include <filesystem>

#include "voice-engine/watermark.h"

int main() {
    auto watermarker = quenlo::Watermarker::load(std::filesystem::path(QUENLO_MODELS_DIR) /
                                                 "audioseal-16bit-generator.onnx");
    if (!watermarker) {
        std::fprintf(stderr, "%s\n", watermarker.error().chain().c_str());
        return 1;
    }
    return 0;
}
