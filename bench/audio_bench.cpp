// Audio tools against the references' own libraries, in process, on the same input, paired (see
// bench/paired.h): `time_stretch` against SoundTouch at the same tempo on ten minutes of espeak-ng
// speech, `resample` against libsoxr's high-quality mode with both allocating their output per
// call. Each pair reports ours_ms, ref_ms and ratio (the median of the pairs' ours / reference;
// below 1 ours is faster). Both stretch sides write into output buffers given the same large-page
// hint.
// The streaming TimeStretcher and the import-sized resamples are ours alone. The whole-process
// comparisons (soundstretch, first calls) are in bench/compare_processes.sh.
#include <benchmark/benchmark.h>
#include <soundtouch/SoundTouch.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "bench/bench_speech.h"
#include "bench/bench_support.h"
#include "bench/paired.h"
#include "platform/system/memory.h"
#include "voice-engine/audio.h"
#include "voice-engine/stretch.h"

namespace {

using quenlo::bench::paired;
using quenlo::bench::speech_like;

// Ten minutes of speech for every stretch benchmark.
constexpr double kStretchSeconds = 600;

const std::vector<float>& speech() {
    static const std::vector<float> x = quenlo::bench::espeak_speech(kStretchSeconds);
    return x;
}

const std::vector<float>& clip(std::uint32_t rate, double seconds) {
    static std::map<std::pair<std::uint32_t, double>, std::vector<float>> clips;
    auto& c = clips[{rate, seconds}];
    if (c.empty()) c = speech_like(seconds, rate);
    return c;
}

// SoundTouch as its own soundstretch program drives it: blocks of input in, the output ready
// after each block taken out, then flush and the rest.
std::vector<float> soundtouch_stretch(std::span<const float> x, float speed) {
    constexpr std::size_t kBlock = 4096;
    soundtouch::SoundTouch st;
    st.setSampleRate(24000);
    st.setChannels(1);
    st.setTempo(speed);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(x.size()) / speed) + 65536);
    // The same treatment as time_stretch gives its own output: without the hint, page faults on
    // this fresh buffer would make the reference slower than its own program is.
    quenlo::platform::prefer_large_pages(out.data(), out.capacity() * sizeof(float));
    float buffer[kBlock];
    auto drain = [&] {
        for (unsigned n; (n = st.receiveSamples(buffer, kBlock)) != 0;)
            out.insert(out.end(), buffer, buffer + n);
    };
    for (std::size_t at = 0; at < x.size(); at += kBlock) {
        st.putSamples(x.data() + at, static_cast<unsigned>(std::min(kBlock, x.size() - at)));
        drain();
    }
    st.flush();
    drain();
    return out;
}

void BM_Stretch(benchmark::State& state) {
    const float speed = static_cast<float>(state.range(0)) / 100.0f;
    const auto& x = speech();
    paired(
        state, [&] { benchmark::DoNotOptimize(quenlo::time_stretch(x, speed)); },
        [&] { benchmark::DoNotOptimize(soundtouch_stretch(x, speed)); });
}

// The same audio through a TimeStretcher in the speech library's chunks of 7,680 samples, each
// piece's output handed on as the player does.
void BM_TimeStretcher(benchmark::State& state) {
    const float speed = static_cast<float>(state.range(0)) / 100.0f;
    const std::span<const float> x = speech();
    constexpr std::size_t kChunk = 7680;
    for (auto _ : state) {
        quenlo::TimeStretcher stretcher(speed);
        for (std::size_t at = 0; at < x.size(); at += kChunk)
            benchmark::DoNotOptimize(
                stretcher.push(x.subspan(at, std::min(kChunk, x.size() - at))));
        benchmark::DoNotOptimize(stretcher.finish());
    }
}

std::vector<float> soxr_hq(std::span<const float> x, double from) {
    std::vector<float> out(static_cast<std::size_t>(std::ceil(x.size() * 24000.0 / from)) + 64);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::size_t done = 0;
    if (soxr_oneshot(from, 24000, 1, x.data(), x.size(), nullptr, out.data(), out.size(), &done,
                     &io, &quality, &runtime))
        std::abort();
    out.resize(done);
    return out;
}

void BM_Resample(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto& x = clip(from, static_cast<double>(state.range(1)));
    paired(
        state, [&] { benchmark::DoNotOptimize(quenlo::resample(x, from, 24000)); },
        [&] { benchmark::DoNotOptimize(soxr_hq(x, from)); });
}

// Warm against warm with each side's output buffer made once, outside the timed loop: libsoxr's
// one-shot call into it, ours through resample_prefix_into. Run pinned to one processor
// (taskset) for figures to quote; min and median are reported.
void BM_ResampleIntoBuffer(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto& x = clip(from, static_cast<double>(state.range(1)));
    std::vector<float> ours(static_cast<std::size_t>(std::ceil(x.size() * 24000.0 / from)) + 64);
    std::vector<float> theirs(ours.size());
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    paired(
        state,
        [&] { benchmark::DoNotOptimize(quenlo::resample_prefix_into(x, from, 24000, ours)); },
        [&] {
            std::size_t done = 0;
            if (soxr_oneshot(from, 24000, 1, x.data(), x.size(), nullptr, theirs.data(),
                             theirs.size(), &done, &io, &quality, &runtime))
                std::abort();
            benchmark::DoNotOptimize(done);
        });
}

// What an import resamples: the input that settles the kept minute at 24 kHz, and only that minute
// made. Odd rates (1 Hz, 24,001 Hz) beside a plain 48 kHz file.
void BM_resample_import(benchmark::State& state) {
    constexpr std::size_t kKeep = 1'440'000;
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const std::size_t needed = quenlo::resample_input_needed(from, 24000, kKeep);
    const auto& whole = clip(from, std::ceil(static_cast<double>(needed) / from));
    const std::span<const float> x = std::span(whole).first(std::min(needed, whole.size()));
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::resample_prefix(x, from, 24000, kKeep));
}

void pairs(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(10); }
void alone(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Stretch)->Arg(50)->Arg(150)->Arg(200)->Apply(pairs);
BENCHMARK(BM_Resample)->Args({48000, 90})->Args({44100, 60})->Apply(pairs);
BENCHMARK(BM_ResampleIntoBuffer)
    ->Args({48000, 90})
    ->Args({44100, 60})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);
BENCHMARK(BM_TimeStretcher)->Arg(50)->Arg(150)->Arg(200)->Apply(alone);
BENCHMARK(BM_resample_import)->Arg(48000)->Arg(24001)->Arg(1)->Apply(alone);

BENCHMARK_MAIN();
