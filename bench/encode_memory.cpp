// The AAC encoder's peak memory for a long buffer, in a fresh process per figure:
//   encode_memory MINUTES
// prints the seconds and the peak resident size the encoding added to the buffer's own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "apps/studio/src/audio_files/encoder.h"
#include "bench/bench_support.h"

namespace {

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: encode_memory MINUTES\n");
        return 2;
    }
    const double minutes = std::atof(argv[1]);
    // Warm: the encoder's libraries and first allocations are not counted.
    (void)quenlo::encode_all(quenlo::EncoderFormat::Aac, quenlo::bench::speech_like(1.0, 24000));
    const auto samples = quenlo::bench::speech_like(minutes * 60.0, 24000);
    const long before = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto frames = quenlo::encode_all(quenlo::EncoderFormat::Aac, samples);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!frames) {
        std::fprintf(stderr, "%s\n", frames.error().chain().c_str());
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& f : *frames) bytes += f.size();
    std::printf("minutes %.1f: %.2f s, peak +%.1f MB (input %.1f MB, %zu frames, %.1f MB coded)\n",
                minutes, secs, (peak_kib() - before) / 1024.0, samples.size() * 4.0 / 1e6,
                frames->size(), bytes / 1e6);
    return 0;
}
