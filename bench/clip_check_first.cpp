// The first clip check of a process, as the user meets it after starting the program:
//   clip_check_first make DIR      writes DIR/unmarked.wav and DIR/marked.wav (120 s each)
//   clip_check_first job CLIP      one check_clip_job, timed whole
//   clip_check_first phases CLIP   the same work in its parts: building the detector, decoding,
//                                  the first search (with the runtime's first touch of its memory)
//                                  and a second, warm search on the same detector; the difference
//                                  of the two searches is the first touch
// Each line is "name ms". bench/clip_check_first.sh runs many fresh processes of each.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/studio/src/voices/clip_check.h"
#include "bench/speech_like.h"
#include "voice-engine/audio.h"
#include "voice-engine/watermark.h"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kModels = QUENLO_MODELS_DIR;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int fail_with(const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

// The program loads the watermark generator with the engine at its start, so the runtime and its
// environment are in the process before the first check.
Result<std::shared_ptr<Watermarker>> load_generator() {
    return Watermarker::load(kModels / "audioseal-16bit-generator.onnx");
}

int make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::vector<float> clean = bench::speech_like(120.0);
    if (auto s = write_wav(dir / "unmarked.wav", clean, 24'000); !s) return fail_with(s.error());
    auto w = load_generator();
    if (!w) return fail_with(w.error());
    auto marked = watermark_clip(*w, clean);
    if (!marked) return fail_with(marked.error());
    if (auto s = write_wav(dir / "marked.wav", *marked, 24'000); !s) return fail_with(s.error());
    return 0;
}

int job(const std::filesystem::path& clip) {
    auto generator = load_generator();
    if (!generator) return fail_with(generator.error());
    const Translate same = [](std::string_view s) { return std::string(s); };
    const auto t0 = Clock::now();
    auto r = check_clip_job(kModels, clip, same);
    const double total = ms_since(t0);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("check %.1f\nwatermark %d\nshare %.6f\n", total, r->watermark ? 1 : 0, r->share);
    return 0;
}

int phases(const std::filesystem::path& clip) {
    auto generator = load_generator();
    if (!generator) return fail_with(generator.error());
    auto t0 = Clock::now();
    auto d = WatermarkDetector::load(kModels / "audioseal-16bit-detector.onnx");
    if (!d) return fail_with(d.error());
    std::printf("load %.1f\n", ms_since(t0));
    t0 = Clock::now();
    auto decoded = decode_file_prefix(clip, 24'000, 2'880'000);
    if (!decoded) return fail_with(decoded.error());
    const std::vector<float> samples =
        resample_prefix(decoded->samples, decoded->sample_rate, 24'000, 2'880'000);
    std::printf("decode %.1f\n", ms_since(t0));
    t0 = Clock::now();
    auto first = d->detect(samples);
    if (!first) return fail_with(first.error());
    const double first_ms = ms_since(t0);
    const std::size_t runs = d->model_runs();
    t0 = Clock::now();
    auto second = d->detect(samples);
    if (!second) return fail_with(second.error());
    const double warm_ms = ms_since(t0);
    std::printf("first_search %.1f\nwarm_search %.1f\nfirst_touch %.1f\nmodel_runs %zu\n", first_ms,
                warm_ms, first_ms - warm_ms, runs);
    std::printf("share %.6f\nbits %u\n", first->share, first->matched_bits);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: clip_check_first make DIR | job CLIP | phases CLIP\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "make") return make(argv[2]);
    if (mode == "job") return job(argv[2]);
    if (mode == "phases") return phases(argv[2]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
