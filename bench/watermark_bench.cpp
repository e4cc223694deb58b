// The watermark on one core: the stream's real-time factor at 24 kHz (target at least 50x), the
// detector's time for a 120 s clip, marked (one run) and unmarked (every offset tried), and the
// clip check of a 120 s WAV file, marked and unmarked, as the user waits for it (target under 1 s
// with --all_cores).
#include <benchmark/benchmark.h>

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/voices/clip_check.h"
#include "bench/speech_like.h"
#include "voice-engine/audio.h"
#include "voice-engine/watermark.h"

namespace {

using namespace quenlo;

const std::filesystem::path kModels = QUENLO_MODELS_DIR;

using bench::speech_like;

std::shared_ptr<Watermarker> generator() {
    static auto w = [] {
        auto r = Watermarker::load(kModels / "audioseal-16bit-generator.onnx");
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().chain().c_str());
            std::exit(1);
        }
        return *r;
    }();
    return w;
}

const WatermarkDetector& detector() {
    static auto d = [] {
        auto r = WatermarkDetector::load(kModels / "audioseal-16bit-detector.onnx");
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().chain().c_str());
            std::exit(1);
        }
        return std::move(*r);
    }();
    return d;
}

// 30 s of speech pushed in 100 ms chunks, then finished.
void BM_WatermarkStream(benchmark::State& state) {
    const std::vector<float> input = speech_like(30.0);
    auto w = generator();
    for (auto _ : state) {
        WatermarkStream stream(w);
        std::size_t produced = 0;
        for (std::size_t at = 0; at < input.size(); at += 2'400) {
            const std::size_t n = std::min<std::size_t>(2'400, input.size() - at);
            auto out = stream.push(std::span(input).subspan(at, n));
            produced += out->size();
        }
        produced += stream.finish()->size();
        benchmark::DoNotOptimize(produced);
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(30.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatermarkStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectMarked120s(benchmark::State& state) {
    const auto marked = watermark_clip(generator(), speech_like(120.0));
    const std::size_t runs = detector().model_runs();
    for (auto _ : state) {
        auto r = detector().detect(*marked);
        if (!r || r->matched_bits != 16 || r->share <= 0.5f) state.SkipWithError("mark not found");
        benchmark::DoNotOptimize(r);
    }
    state.counters["model_runs"] =
        double(detector().model_runs() - runs) / double(state.iterations());
}
BENCHMARK(BM_DetectMarked120s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectUnmarked120s(benchmark::State& state) {
    const std::vector<float> clean = speech_like(120.0);
    const std::size_t runs = detector().model_runs();
    for (auto _ : state) {
        auto r = detector().detect(clean);
        if (!r || (r->matched_bits == 16 && r->share > 0.5f)) state.SkipWithError("false mark");
        benchmark::DoNotOptimize(r);
    }
    state.counters["model_runs"] =
        double(detector().model_runs() - runs) / double(state.iterations());
}
BENCHMARK(BM_DetectUnmarked120s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The detector's own costs, apart from the search: building its session from the model file, and
// the first run of a fresh session over a 120 s unmarked clip, where the runtime's arena first
// touches its memory (the warm search is BM_DetectUnmarked120s).
void BM_DetectorLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto r = WatermarkDetector::load(kModels / "audioseal-16bit-detector.onnx");
        if (!r) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DetectorLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DetectUnmarkedFirstRun120s(benchmark::State& state) {
    const std::vector<float> clean = speech_like(120.0);
    for (auto _ : state) {
        state.PauseTiming();
        auto d = WatermarkDetector::load(kModels / "audioseal-16bit-detector.onnx");
        state.ResumeTiming();
        auto r = d->detect(clean);
        if (!r || (r->matched_bits == 16 && r->share > 0.5f)) state.SkipWithError("false mark");
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        d = std::unexpected(Error("released"));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DetectUnmarkedFirstRun120s)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A private folder for the clip files, removed at exit.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "quenlo-watermark-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::exit(1);
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A 120 s WAV file at 24 kHz of speech_like audio, marked or not, written once per process.
const std::filesystem::path& clip_file(bool marked) {
    static const Scratch scratch;
    const std::filesystem::path& dir = scratch.dir;
    static const std::filesystem::path files[2] = {dir / "unmarked.wav", dir / "marked.wav"};
    const std::filesystem::path& file = files[marked ? 1 : 0];
    if (!std::filesystem::exists(file)) {
        std::vector<float> audio = speech_like(120.0);
        if (marked) audio = *watermark_clip(generator(), audio);
        if (auto s = write_wav(file, audio, 24'000); !s) {
            std::fprintf(stderr, "%s\n", s.error().chain().c_str());
            std::exit(1);
        }
    }
    return file;
}

// The whole clip check (decoding, resampling, detection, notice search), with the detector already
// in the models folder, as every check after the first finds it: the detector built by an
// untimed first check and kept. The first check's own costs are BM_DetectorLoad and
// BM_DetectUnmarkedFirstRun120s.
void clip_check(benchmark::State& state, bool marked) {
    const std::filesystem::path& clip = clip_file(marked);
    const Translate same = [](std::string_view s) { return std::string(s); };
    if (!check_clip_job(kModels, clip, same)) state.SkipWithError("first check failed");
    for (auto _ : state) {
        auto r = check_clip_job(kModels, clip, same);
        if (!r || r->watermark != marked) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(r);
    }
}
void BM_ClipCheckUnmarked120s(benchmark::State& state) { clip_check(state, false); }
void BM_ClipCheckMarked120s(benchmark::State& state) { clip_check(state, true); }
BENCHMARK(BM_ClipCheckUnmarked120s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ClipCheckMarked120s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The resampler alone over one second, both ways.
void BM_ResampleRatio(benchmark::State& state) {
    const std::vector<float> input = speech_like(1.0);
    for (auto _ : state) {
        auto down = resample_ratio(input, 2, 3);
        auto up = resample_ratio(down, 3, 2);
        benchmark::DoNotOptimize(up);
    }
}
BENCHMARK(BM_ResampleRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

// Everything runs on one core unless --all_cores is given: the process is pinned to its first
// allowed CPU before the runtime starts its threads, which inherit the pinning.
int main(int argc, char** argv) {
    bool all_cores = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--all_cores")
            all_cores = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    cpu_set_t allowed;
    if (!all_cores && sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
