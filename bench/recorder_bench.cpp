// The voice-recording commands at their limits: `stop_recording` of a 90 s microphone recording
// (join, resampling to 24 kHz, quality report, pending recording) at common device rates, and
// `import_recording` of a 10-hour file, with the growth of the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/voices/recording_commands.h"
#include "apps/studio/src/voices/voice_commands.h"
#include "bench/bench_support.h"
#include "platform/audio/test_capture.h"
#include "voice-engine/audio.h"
#include "platform/system/files.h"

namespace {

namespace fs = std::filesystem;
using namespace quenlo;

std::string same(std::string_view text) { return std::string(text); }

std::unique_ptr<AppState> make_state(const std::string& name) {
    const fs::path root = bench::work_dir() / name;
    fs::create_directories(root / "presets");
    auto voices = VoiceStore::open(root / "data", root / "presets");
    if (!voices) std::abort();
    auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
    return std::make_unique<AppState>(AppStateInit{
        .data_dir = root / "data",
        .install_dir = root,
        .models_dir = root / "models",
        .languages_dir = root / "data" / "languages",
        .voices = std::move(*voices),
        .settings = Settings{},
        .read_reports = std::move(reports),
        .agent = {},
        .updated_from = std::nullopt,
    });
}

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// Starts the peak-memory mark afresh at the present resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_StopRecording90s(benchmark::State& bench_state) {
    const auto rate = static_cast<std::uint32_t>(bench_state.range(0));
    auto state = make_state("stop");
    auto device = audio::TestCapture::create({rate, 1, audio::SampleFormat::F32});
    RecorderEnv env{nullptr, device->host()};
    const std::vector<float> speech = bench::speech_like(90.0, rate);
    for (auto _ : bench_state) {
        bench_state.PauseTiming();
        if (!start_recording(*state, env, same)) std::abort();
        // As a device delivers it: 10 ms blocks.
        const std::size_t block = rate / 100;
        for (std::size_t at = 0; at < speech.size(); at += block) {
            const std::size_t n = std::min(block, speech.size() - at);
            device->deliver(std::as_bytes(std::span(speech).subspan(at, n)));
        }
        bench_state.ResumeTiming();
        auto answer = stop_recording(*state, same);
        if (!answer) std::abort();
        benchmark::DoNotOptimize(answer);
    }
    bench_state.counters["recorded_s"] = 90;
}
BENCHMARK(BM_StopRecording90s)->Arg(44100)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond);

// A 10-hour 16-bit WAV at 44.1 kHz as a sparse file (3.2 GB; its samples would take 6.4 GB as
// floats): only the first minute is decoded.
void BM_ImportTenHourFile(benchmark::State& bench_state) {
    const std::uint32_t rate = 44100;
    const std::uint64_t data_bytes = std::uint64_t{rate} * 2 * 36000;
    auto header = wav_bytes({}, rate);
    std::string h = *header;
    auto put32 = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(4, 36 + data_bytes);
    put32(40, data_bytes);
    const fs::path path = bench::work_dir() / "ten-hours.wav";
    if (!write_file(path, h)) std::abort();
    fs::resize_file(path, h.size() + data_bytes);
    setenv("QUENLO_TEST_RECORDING", path.c_str(), 1);

    auto state = make_state("import");
    const OpenDialog no_dialog = [](const FileFilter&) -> Result<std::optional<fs::path>> {
        std::abort();
    };
    double growth = 0;
    for (auto _ : bench_state) {
        bench_state.PauseTiming();
        state->pending_recording.replace(std::nullopt);
        reset_peak_rss();
        const double before = status_mb("VmRSS");
        bench_state.ResumeTiming();
        auto answer = import_recording(*state, no_dialog, same);
        if (!answer) std::abort();
        benchmark::DoNotOptimize(answer);
        growth = std::max(growth, status_mb("VmHWM") - before);
    }
    bench_state.counters["peak_rss_growth_mb"] = growth;
    unsetenv("QUENLO_TEST_RECORDING");
    fs::remove(path);
}
BENCHMARK(BM_ImportTenHourFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
