// Audio tools against reference tools on the same input in the same run: `resample` against
// libsoxr's high-quality mode, `time_stretch` and a streaming `TimeStretcher` against the
// soundstretch program at the same tempo. Ends with one line per pair giving the ratio of our time
// to the reference's (for the import-sized resamples at odd rates, the reference is the same at
// 48 kHz).
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/system/process.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"

namespace {

namespace fs = std::filesystem;
using quenlo::bench::speech_like;
using quenlo::bench::work_dir;

const std::vector<float>& clip(std::uint32_t rate, double seconds) {
    static std::map<std::pair<std::uint32_t, double>, std::vector<float>> clips;
    auto& c = clips[{rate, seconds}];
    if (c.empty()) c = speech_like(seconds, rate);
    return c;
}

void BM_resample(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto& x = clip(from, static_cast<double>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::resample(x, from, 24000));
}

// What an import resamples: the input that settles the kept minute at 24 kHz, and only that minute
// made. Odd rates (1 Hz, 24,001 Hz) against a plain 48 kHz file.
void BM_resample_import(benchmark::State& state) {
    constexpr std::size_t kKeep = 1'440'000;
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const std::size_t needed = quenlo::resample_input_needed(from, 24000, kKeep);
    const auto& whole = clip(from, std::ceil(static_cast<double>(needed) / from));
    const std::span<const float> x = std::span(whole).first(std::min(needed, whole.size()));
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::resample_prefix(x, from, 24000, kKeep));
}

void BM_soxr_hq(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto& x = clip(from, static_cast<double>(state.range(1)));
    std::vector<float> out(static_cast<std::size_t>(std::ceil(x.size() * 24000.0 / from)) + 64);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // one thread, as ours
    for (auto _ : state) {
        std::size_t done = 0;
        soxr_error_t error = soxr_oneshot(from, 24000, 1, x.data(), x.size(), nullptr, out.data(),
                                          out.size(), &done, &io, &quality, &runtime);
        if (error) state.SkipWithError(error);
        benchmark::DoNotOptimize(out.data());
    }
}

// Ten minutes of speech for every stretch benchmark and soundstretch.
constexpr double kStretchSeconds = 600;

void BM_time_stretch(benchmark::State& state) {
    const float speed = static_cast<float>(state.range(0)) / 100.0f;
    const auto& x = clip(24000, kStretchSeconds);
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::time_stretch(x, speed));
}

// The same audio through a TimeStretcher in the speech library's chunks of 7,680 samples, each
// piece's output handed on as the player does.
void BM_TimeStretcher(benchmark::State& state) {
    const float speed = static_cast<float>(state.range(0)) / 100.0f;
    const std::span<const float> x = clip(24000, kStretchSeconds);
    constexpr std::size_t kChunk = 7680;
    for (auto _ : state) {
        quenlo::TimeStretcher stretcher(speed);
        for (std::size_t at = 0; at < x.size(); at += kChunk)
            benchmark::DoNotOptimize(
                stretcher.push(x.subspan(at, std::min(kChunk, x.size() - at))));
        benchmark::DoNotOptimize(stretcher.finish());
    }
}

// The soundstretch program from its WAV input to a WAV output, started anew each time.
void BM_soundstretch(benchmark::State& state) {
    const fs::path in = work_dir() / "speech.wav";
    const fs::path out = work_dir() / "stretched.wav";
    if (!fs::exists(in)) {
        if (!quenlo::write_wav(in, clip(24000, kStretchSeconds), 24000)) {
            state.SkipWithError("cannot write the input");
            return;
        }
    }
    const std::string tempo = "-tempo=" + std::to_string(state.range(0) - 100);
    const std::vector<std::string> argv = {"soundstretch", in.string(), out.string(), tempo};
    for (auto _ : state) {
        if (quenlo::platform::run_program(argv, {.quiet = true}) != 0) {
            state.SkipWithError(
                "soundstretch did not run (is the soundstretch package installed?)");
            break;
        }
    }
}

// Five runs of each; the medians are compared, which a busy machine disturbs least.
void settings(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_resample)->Args({48000, 90})->Args({44100, 60})->Apply(settings);
BENCHMARK(BM_soxr_hq)->Args({48000, 90})->Args({44100, 60})->Apply(settings);
BENCHMARK(BM_resample_import)->Arg(48000)->Arg(24001)->Arg(1)->Apply(settings);
BENCHMARK(BM_time_stretch)->Arg(50)->Arg(150)->Arg(200)->Apply(settings);
BENCHMARK(BM_TimeStretcher)->Arg(50)->Arg(150)->Arg(200)->Apply(settings);
BENCHMARK(BM_soundstretch)->Arg(50)->Arg(150)->Arg(200)->Apply(settings);

// Keeps each benchmark's median wall time per iteration, in seconds, by function and arguments.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" ||
                run.error_occurred || run.iterations == 0)
                continue;
            seconds[run.run_name.function_name + "/" + run.run_name.args] =
                run.real_accumulated_time / static_cast<double>(run.iterations);
        }
    }
    std::map<std::string, double> seconds;
};

void print_ratio(const RatioReporter& r, const std::string& ours, const std::string& theirs,
                 const char* label) {
    auto a = r.seconds.find(ours);
    auto b = r.seconds.find(theirs);
    if (a == r.seconds.end() || b == r.seconds.end()) return;
    std::printf("%-34s %8.4f s vs %8.4f s  ratio %.2f\n", label, a->second, b->second,
                a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nours vs reference (ratio below 1: ours is faster)\n");
    print_ratio(reporter, "BM_resample/48000/90", "BM_soxr_hq/48000/90",
                "resample 90 s 48 kHz vs soxr HQ");
    print_ratio(reporter, "BM_resample/44100/60", "BM_soxr_hq/44100/60",
                "resample 60 s 44.1 kHz vs soxr HQ");
    print_ratio(reporter, "BM_resample_import/24001", "BM_resample_import/48000",
                "import resample 24001 Hz vs 48 kHz");
    print_ratio(reporter, "BM_resample_import/1", "BM_resample_import/48000",
                "import resample 1 Hz vs 48 kHz");
    print_ratio(reporter, "BM_time_stretch/50", "BM_soundstretch/50",
                "time_stretch 0.5 vs soundstretch");
    print_ratio(reporter, "BM_time_stretch/150", "BM_soundstretch/150",
                "time_stretch 1.5 vs soundstretch");
    print_ratio(reporter, "BM_time_stretch/200", "BM_soundstretch/200",
                "time_stretch 2.0 vs soundstretch");
    print_ratio(reporter, "BM_TimeStretcher/50", "BM_soundstretch/50",
                "TimeStretcher 0.5 vs soundstretch");
    print_ratio(reporter, "BM_TimeStretcher/150", "BM_soundstretch/150",
                "TimeStretcher 1.5 vs soundstretch");
    print_ratio(reporter, "BM_TimeStretcher/200", "BM_soundstretch/200",
                "TimeStretcher 2.0 vs soundstretch");
    benchmark::Shutdown();
    return 0;
}
