// Our side of the whole-process stretch comparison against soundstretch:
//   quenlo_stretch IN.wav OUT.wav SPEED
// reads a 16-bit PCM WAV file, stretches it with `time_stretch`, writes the result with
// `write_wav`. Linked with only what that needs (no decoder libraries), as soundstretch is.
// With QUENLO_RUN_PHASES set, the wall time of reading, stretching and writing goes to standard
// error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/phases.h"
#include "bench/wav_input.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"

namespace {

int failed(const quenlo::Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "noop") return 0;
    if (argc != 4) {
        std::fprintf(stderr, "usage: quenlo_stretch IN.wav OUT.wav SPEED | noop\n");
        return 2;
    }
    quenlo::bench::Phases phases;
    auto in = quenlo::bench::read_pcm16_wav(argv[1]);
    if (!in) return failed(in.error());
    phases.done("read");
    const std::vector<float> y =
        quenlo::time_stretch(in->samples, static_cast<float>(std::atof(argv[3])));
    phases.done("stretch");
    if (auto w = quenlo::write_wav(argv[2], y, in->sample_rate); !w) return failed(w.error());
    phases.done("write");
    return 0;
}
