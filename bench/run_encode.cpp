// Our side of the whole-process AAC comparison against ffmpeg (compare_processes.sh aac):
//   quenlo_encode IN.wav OUT.m4a | noop
// reads a 16-bit PCM WAV file at 24 kHz and writes it as the program exports speech: an M4A file
// of 48 kHz mono AAC-LC, the bytes `export_m4a` gives for the whole input. The input streams
// through the encoder in blocks of whole encoder chunks, as ffmpeg streams its own, so that no
// copy of the whole input is made beside the frames. Linked with only what that needs (no decoder
// libraries), as a program of one operation is. With QUENLO_RUN_PHASES set, the wall time of
// encoding (reading included) and of writing go to standard error.
#include <cstdio>
#include <string_view>
#include <vector>

#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "bench/phases.h"
#include "bench/wav_input.h"
#include "platform/system/files.h"

namespace {

// One second at 24 kHz: ten of the encoder's 100 ms chunks, so the encoder sees the chunks a
// whole-buffer push gives.
constexpr std::size_t kBlock = 24000;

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
    auto encoder = quenlo::AudioEncoder::open(quenlo::EncoderFormat::Aac);
    if (!encoder) return failed(encoder.error());
    std::vector<quenlo::EncodedFrame> frames;
    std::vector<float> block;
    for (;;) {
        in->read(kBlock, block);
        if (block.empty()) break;
        auto got = encoder->push(block);
        if (!got) return failed(got.error());
        for (auto& f : *got) frames.push_back(std::move(f));
    }
    auto tail = std::move(*encoder).finish();
    if (!tail) return failed(tail.error());
    for (auto& f : *tail) frames.push_back(std::move(f));
    if (frames.empty()) return failed(quenlo::Error("the audio encoder produced nothing"));
    auto file = quenlo::mux_m4a(frames, {});
    if (!file) return failed(file.error());
    phases.done("encode");
    if (auto w = quenlo::write_file(argv[2], *file); !w) return failed(w.error());
    phases.done("write");
    return 0;
}
