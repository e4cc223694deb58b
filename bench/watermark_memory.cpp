// The detector's peak memory and time on a long unmarked clip, in a fresh process per figure:
//   watermark_memory MINUTES [whole]
// prints the seconds of the detection and the peak resident size it added to the clip's own.
// "whole" runs the model over the whole clip at once, as before windows.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "voice-engine/watermark.h"

namespace {

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quenlo;
    if (argc < 2) {
        std::fprintf(stderr, "usage: watermark_memory MINUTES [whole]\n");
        return 2;
    }
    const double minutes = std::atof(argv[1]);
    const bool whole = argc > 2 && std::strcmp(argv[2], "whole") == 0;
    auto d = WatermarkDetector::load(std::filesystem::path(QUENLO_MODELS_DIR) /
                                     "audioseal-16bit-detector.onnx");
    if (!d) {
        std::fprintf(stderr, "%s\n", d.error().chain().c_str());
        return 1;
    }
    // Warm the model on a short clip so the runtime's own first-run memory is not counted.
    std::vector<float> warm(24'000 * 5, 0.01f);
    (void)d->detect(warm);
    std::vector<float> clip(static_cast<std::size_t>(minutes * 60 * 24'000));
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    for (float& v : clip) v = gauss(rng);
    const long before = peak_kib();
    const auto t0 = std::chrono::steady_clock::now();
    DetectorWindow window;
    if (whole) window = DetectorWindow{~std::size_t{0} / 4, 0};
    auto r = d->detect(clip, window);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().chain().c_str());
        return 1;
    }
    std::printf("minutes %.1f %s: %.2f s, peak +%.0f MB (clip %.0f MB), share %.3f bits %u\n",
                minutes, whole ? "whole" : "windowed", secs, (peak_kib() - before) / 1024.0,
                clip.size() * 4.0 / 1e6, r->share, r->matched_bits);
    return 0;
}
