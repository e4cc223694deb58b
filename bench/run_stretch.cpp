// Our side of the whole-process stretch comparison against soundstretch:
//   quenlo_stretch IN.wav OUT.wav SPEED
// reads a 16-bit PCM WAV file, stretches it and writes the result as a WAV file, streaming as
// soundstretch does: blocks of input through a TimeStretcher, its output written as it comes.
// The file holds what `time_stretch` gives for the whole input (the stretcher's output does not
// depend on the blocks; the end is cut as time_stretch cuts it). Linked with only what that
// needs (no decoder libraries), as soundstretch is. With QUENLO_RUN_PHASES set, the wall time of
// opening the files, of the stream, and of the finish go to standard error.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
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

// Output held back from the file until the end, more than the stretcher gives past the cut
// (its last frames over the zeros it adds at the finish).
constexpr std::size_t kHeldBack = 1 << 14;
constexpr std::size_t kBlock = 1 << 14;

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "noop") return 0;
    if (argc != 4) {
        std::fprintf(stderr, "usage: quenlo_stretch IN.wav OUT.wav SPEED | noop\n");
        return 2;
    }
    quenlo::bench::Phases phases;
    auto in = quenlo::bench::WavReader::open(argv[1]);
    if (!in) return failed(in.error());
    auto out = quenlo::WavWriter::create(argv[2], in->sample_rate());
    if (!out) return failed(out.error());
    phases.done("open");

    const float speed = static_cast<float>(std::atof(argv[3]));
    quenlo::TimeStretcher stretcher(speed);
    std::vector<float> block, made;
    std::size_t read = 0, written = 0;
    auto write_some = [&](std::size_t upto) -> quenlo::Status {
        if (upto <= written) return {};
        auto s = out->write(std::span(made).first(upto - written));
        made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(upto - written));
        written = upto;
        return s;
    };
    for (;;) {
        in->read(kBlock, block);
        if (block.empty()) break;
        read += block.size();
        stretcher.push(block, made);
        if (made.size() > kHeldBack)
            if (auto s = write_some(written + made.size() - kHeldBack); !s)
                return failed(s.error());
    }
    phases.done("stream");
    stretcher.finish(made);
    std::size_t total = written + made.size();
    const double target = std::round(static_cast<double>(read) / stretcher.speed());
    if (std::fabs(speed - 1.0f) >= 0.01f && static_cast<double>(total) >= target)
        total = static_cast<std::size_t>(target);
    if (auto s = write_some(total); !s) return failed(s.error());
    if (auto s = out->finish(); !s) return failed(s.error());
    phases.done("finish");
    return 0;
}
