// One resample in a fresh process, for the first-call figure: `resample_fresh ours|soxr RATE
// SECONDS` converts SECONDS of speech-like audio at RATE to 24 kHz once, ours or libsoxr's HQ,
// and prints the milliseconds of that call alone (its tables, its output's first touch, and the
// code's first run all inside it). bench/resample_fresh.sh runs both in turn in new processes.
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "voice-engine/audio.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: resample_fresh ours|soxr RATE SECONDS\n");
        return 2;
    }
    const std::string_view side = argv[1];
    const auto from = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const std::vector<float> x = quenlo::bench::speech_like(std::atof(argv[3]), from);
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
