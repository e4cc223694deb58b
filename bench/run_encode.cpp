// Our side of the whole-process AAC comparison against ffmpeg (bench/aac_compare.sh):
//   quenlo_encode IN.wav OUT.m4a | noop
// reads a 16-bit PCM WAV file at 24 kHz and writes it as the program exports speech: an M4A file
// of 48 kHz mono AAC-LC through `export_m4a`. Linked with only what that needs (no decoder
// libraries), as a program of one operation is. With QUENLO_RUN_PHASES set, the wall time of
// reading, encoding and writing go to standard error.
#include <cstdio>
#include <string_view>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "bench/phases.h"
#include "bench/wav_input.h"
#include "platform/system/files.h"

namespace {

int failed(const quenlo::Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "noop") return 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: quenlo_encode IN.wav OUT.m4a | noop\n");
        return 2;
    }
    quenlo::bench::Phases phases;
    auto in = quenlo::bench::WavReader::open(argv[1]);
    if (!in) return failed(in.error());
    std::vector<float> samples;
    in->read(in->frames(), samples);
    phases.done("read");
    auto file = quenlo::export_m4a(samples, {});
    if (!file) return failed(file.error());
    phases.done("encode");
    if (auto w = quenlo::write_file(argv[2], *file); !w) return failed(w.error());
    phases.done("write");
    return 0;
}
