// The speech route's work for one sentence on the real engine: synthesis, the watermark, then the
// file of the answer, in mp3 (the default) beside wav, paired in process (bench/paired.h): the
// median of the pairs' ratios mp3 / wav with their spread is how much the default format adds to
// the answer. The encoder's own parts beside: opening it, and encoding the sentence.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/speech_main.h"
#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/export.h"
#include "bench/paired.h"
#include "voice-engine/engine.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace {

using namespace quenlo;

constexpr std::string_view kSentence =
    "The meeting starts at ten tomorrow morning, so please bring the printed agenda with you.";

const Engine& engine() {
    static std::shared_ptr<const Engine> e = [] {
        auto r = testing_support::load_speech_engine();
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().chain().c_str());
            std::exit(1);
        }
        return *r;
    }();
    return *e;
}

// The sentence spoken and watermarked, as the route hands it to the encoder.
std::vector<float> speak() {
    Voice voice;
    voice.talker = engine().name();
    std::atomic<bool> cancel{false};
    std::vector<float> out;
    auto ok =
        engine().synthesize(kSentence, Language::En, voice, cancel, [&](std::span<const float> s) {
            out.insert(out.end(), s.begin(), s.end());
            return true;
        });
    if (!ok || !*ok) std::exit(1);
    auto marked = watermark_clip(engine().watermarker(), out);
    if (!marked) std::exit(1);
    return std::move(*marked);
}

const std::vector<float>& sentence() {
    static const std::vector<float> s = speak();
    return s;
}

void BM_RouteMp3OverWav(benchmark::State& state) {
    quenlo::bench::paired(
        state, [] { benchmark::DoNotOptimize(export_mp3(speak())); },
        [] { benchmark::DoNotOptimize(export_wav(speak(), 24'000)); });
    state.counters["audio_s"] = static_cast<double>(sentence().size()) / 24'000.0;
}
BENCHMARK(BM_RouteMp3OverWav)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_OpenMp3Encoder(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AudioEncoder::open(EncoderFormat::Mp3));
}
BENCHMARK(BM_OpenMp3Encoder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportMp3Sentence(benchmark::State& state) {
    const auto& s = sentence();
    for (auto _ : state) benchmark::DoNotOptimize(export_mp3(s));
}
BENCHMARK(BM_ExportMp3Sentence)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportWavSentence(benchmark::State& state) {
    const auto& s = sentence();
    for (auto _ : state) benchmark::DoNotOptimize(export_wav(s, 24'000));
}
BENCHMARK(BM_ExportWavSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUENLO_SPEECH_BENCHMARK_MAIN();
