// Audio tools against reference tools on the same input in the same run: `resample` against
// libsoxr's high-quality mode, `time_stretch` against the soundstretch program at the same tempo.
// Ends with one line per pair giving the ratio of our time to the reference's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <soxr.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;

// Voiced sound with a gliding pitch, formant-like harmonics, syllables and pauses, and a little
// noise.
std::vector<float> speech_like(double seconds, std::uint32_t rate) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.005f);
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 150 + 50 * std::sin(2 * kPi * 0.4 * t) + 15 * std::sin(2 * kPi * 3.1 * t);
        phase += 2 * kPi * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 20; ++h) {
            const double f = h * f0;
            const double formants = std::exp(-std::pow((f - 700) / 250, 2)) +
                                    0.6 * std::exp(-std::pow((f - 1200) / 300, 2)) +
                                    0.3 * std::exp(-std::pow((f - 2600) / 400, 2));
            v += (0.05 + formants) * std::sin(h * phase) / h;
        }
        const double syllable = std::pow(std::max(0.0, std::sin(2 * kPi * 2.7 * t)), 0.6);
        const bool pause = std::fmod(t, 4.0) > 3.4;
        x[i] = static_cast<float>(pause ? 0.0 : 0.3 * v * syllable) + noise(rng);
    }
    return x;
}

const std::vector<float>& clip(std::uint32_t rate, double seconds) {
    static std::map<std::pair<std::uint32_t, double>, std::vector<float>> clips;
    auto& c = clips[{rate, seconds}];
    if (c.empty()) c = speech_like(seconds, rate);
    return c;
}

const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "quenlo-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

void BM_resample(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto& x = clip(from, static_cast<double>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::resample(x, from, 24000));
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

void BM_time_stretch(benchmark::State& state) {
    const float speed = static_cast<float>(state.range(0)) / 100.0f;
    const auto& x = clip(24000, 60);
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::time_stretch(x, speed));
}

// The soundstretch program from its WAV input to a WAV output, started anew each time.
void BM_soundstretch(benchmark::State& state) {
    const fs::path in = work_dir() / "speech.wav";
    const fs::path out = work_dir() / "stretched.wav";
    if (!fs::exists(in)) {
        if (!quenlo::write_wav(in, clip(24000, 60), 24000)) {
            state.SkipWithError("cannot write the input");
            return;
        }
    }
    const std::string tempo = "-tempo=" + std::to_string(state.range(0) - 100);
    std::vector<std::string> args = {"soundstretch", in.string(), out.string(), tempo};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "soundstretch", &quiet, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(
                "soundstretch did not run (is the soundstretch package installed?)");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&quiet);
}

// Five runs of each; the medians are compared, which a busy machine disturbs least.
void settings(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_resample)->Args({48000, 90})->Args({44100, 60})->Apply(settings);
BENCHMARK(BM_soxr_hq)->Args({48000, 90})->Args({44100, 60})->Apply(settings);
BENCHMARK(BM_time_stretch)->Arg(50)->Arg(150)->Arg(200)->Apply(settings);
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
    print_ratio(reporter, "BM_time_stretch/50", "BM_soundstretch/50",
                "time_stretch 0.5 vs soundstretch");
    print_ratio(reporter, "BM_time_stretch/150", "BM_soundstretch/150",
                "time_stretch 1.5 vs soundstretch");
    print_ratio(reporter, "BM_time_stretch/200", "BM_soundstretch/200",
                "time_stretch 2.0 vs soundstretch");
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    benchmark::Shutdown();
    return 0;
}
