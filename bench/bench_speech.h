// Real speech for the audio benchmarks: espeak-ng reading a passage, resampled to 24 kHz by our
// resampler and repeated to the length asked for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/system/process.h"
#include "voice-engine/audio.h"

namespace quenlo::bench {

inline const char* const kSpeechPassage =
    "The river ran quietly under the old stone bridges while people walked home slowly. "
    "In the evening the lamps came on along the harbour, one after another, and the boats "
    "rocked gently at their moorings. Nobody was in a hurry; the town had all the time in the "
    "world, and the letters on the kitchen table could wait until the morning.";

// `seconds` of speech at 24 kHz; ends the program when espeak-ng cannot run.
inline std::vector<float> espeak_speech(double seconds) {
    const std::filesystem::path raw = work_dir() / "espeak.wav";
    std::string text;
    for (int i = 0; i < 6; ++i) text += std::string(kSpeechPassage) + " ";
    if (platform::run_program({"espeak-ng", "-v", "en-us", "-w", raw.string(), text},
                              {.quiet = true}) != 0) {
        std::fprintf(stderr, "espeak-ng did not run\n");
        std::exit(1);
    }
    auto decoded = decode_file(raw);
    if (!decoded) {
        std::fprintf(stderr, "%s\n", decoded.error().chain().c_str());
        std::exit(1);
    }
    const std::vector<float> piece = resample(decoded->samples, decoded->sample_rate, 24000);
    const auto n = static_cast<std::size_t>(seconds * 24000);
    std::vector<float> all;
    all.reserve(n);
    while (all.size() < n) {
        const std::size_t take = std::min(piece.size(), n - all.size());
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return all;
}

}  // namespace quenlo::bench
