// One resample in a fresh process, for the first-call figure.
//   resample_fresh make RATE SECONDS FILE  writes SECONDS of speech-like audio at RATE to FILE
//                                          (32-bit floats), once: making it takes seconds
//   resample_fresh ours|soxr RATE FILE     reads FILE, converts it from RATE to 24 kHz once, ours
//                                          or libsoxr's HQ, and prints the milliseconds of that
//                                          call alone (its tables, its output's first touch and
//                                          the code's first run all inside it) and the samples made
// bench/resample_fresh.sh makes the inputs and runs both sides in turn in new processes.
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "voice-engine/audio.h"

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: resample_fresh make RATE SECONDS FILE | resample_fresh ours|soxr RATE FILE\n");
    return 2;
}

int make(std::uint32_t rate, double seconds, const char* file) {
    const std::vector<float> x = quenlo::bench::speech_like(seconds, rate);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(x.data()),
              static_cast<std::streamsize>(x.size() * sizeof(float)));
    if (!out.flush()) {
        std::fprintf(stderr, "resample_fresh: cannot write %s\n", file);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string_view side = argv[1];
    const auto from = static_cast<std::uint32_t>(std::atoi(argv[2]));
    if (side == "make") return argc == 5 ? make(from, std::atof(argv[3]), argv[4]) : usage();
    if (argc != 4 || (side != "ours" && side != "soxr")) return usage();

    std::ifstream in(argv[3], std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<float> x(static_cast<std::size_t>(size) / sizeof(float));
    in.seekg(0);
    if (x.empty() || !in.read(reinterpret_cast<char*>(x.data()),
                              static_cast<std::streamsize>(x.size() * sizeof(float)))) {
        std::fprintf(stderr, "resample_fresh: cannot read samples from %s\n", argv[3]);
        return 1;
    }

    const auto t0 = std::chrono::steady_clock::now();
    std::size_t made = 0;
    if (side == "ours") {
        made = quenlo::resample(x, from, 24000).size();
    } else {
        std::vector<float> out(static_cast<std::size_t>(std::ceil(x.size() * 24000.0 / from)) + 64);
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        if (soxr_oneshot(from, 24000, 1, x.data(), x.size(), nullptr, out.data(), out.size(), &made,
                         &io, &quality, &runtime))
            return 1;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f %zu\n", ms, made);
    return 0;
}
