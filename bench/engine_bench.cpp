// Speech synthesis through Engine::synthesize beside espeak-ng's own library on the same
// 200-character English text: the real-time factor (wall time / audio time) and the time to the
// first chunk. Our layers (binding, library, resampling to 24 kHz, chunking) may add at most 10%.
//
// espeak-ng keeps its state in globals, so its baseline runs in a second copy of the library,
// loaded into a link namespace of its own, and the two never disturb each other.
#include <benchmark/benchmark.h>

#include <ctime>
#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/speech_main.h"
#include "bench/paired.h"
#include "voice-engine/engine.h"
#include "voice-engine/tests/speech_fixture.h"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

// Exactly 200 characters.
constexpr std::string_view kText =
    "Reading a long document aloud should feel natural: the voice keeps a steady pace, pauses "
    "briefly at each comma, and then stops a little longer at the end of every sentence, just "
    "as good readers do it.";
static_assert(kText.size() == 200);

struct Run {
    double seconds = 0;      // wall time of the whole synthesis
    double first_chunk = 0;  // wall time to the first samples
    double audio_seconds = 0;
};

// espeak-ng, called directly, in the voice the engine uses for a voice without an embedding.
class Espeak {
  public:
    Espeak() {
        handle_ = dlmopen(LM_ID_NEWLM, "libespeak-ng.so.1", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            std::fprintf(stderr, "dlmopen libespeak-ng.so.1: %s\n", dlerror());
            std::abort();
        }
        auto init = sym<int (*)(espeak_AUDIO_OUTPUT, int, const char*, int)>("espeak_Initialize");
        set_callback_ = sym<void (*)(t_espeak_callback*)>("espeak_SetSynthCallback");
        auto set_voice = sym<espeak_ERROR (*)(const char*)>("espeak_SetVoiceByName");
        synth_ = sym<decltype(synth_)>("espeak_Synth");
        rate_ = init(AUDIO_OUTPUT_SYNCHRONOUS, 20, nullptr, espeakINITIALIZE_DONT_EXIT);
        set_callback_(&Espeak::on_audio);
        set_voice("en-us");
    }

    Run speak(std::string_view text) {
        Run r;
        samples_ = 0;
        start_ = Clock::now();
        first_ = {};
        std::string t(text);
        synth_(t.c_str(), t.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, this);
        r.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        r.first_chunk = std::chrono::duration<double>(first_ - start_).count();
        r.audio_seconds = static_cast<double>(samples_) / rate_;
        return r;
    }

  private:
    template <class F>
    F sym(const char* name) {
        void* p = dlsym(handle_, name);
        if (p == nullptr) std::abort();
        return reinterpret_cast<F>(p);
    }

    static int on_audio(short* wav, int n, espeak_EVENT* events) {
        auto* self = static_cast<Espeak*>(events->user_data);
        if (wav != nullptr && n > 0) {
            if (self->samples_ == 0) self->first_ = Clock::now();
            self->samples_ += static_cast<std::size_t>(n);
        }
        return 0;
    }

    void* handle_ = nullptr;
    void (*set_callback_)(t_espeak_callback*) = nullptr;
    espeak_ERROR (*synth_)(const void*, std::size_t, unsigned, espeak_POSITION_TYPE, unsigned,
                           unsigned, unsigned*, void*) = nullptr;
    int rate_ = 22050;
    std::size_t samples_ = 0;
    Clock::time_point start_, first_;
};

Espeak& espeak() {
    static Espeak e;
    return e;
}

const Engine& engine() {
    static std::shared_ptr<const Engine> e = [] {
        auto r = testing_support::load_speech_engine();
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().chain().c_str());
            std::abort();
        }
        return *r;
    }();
    return *e;
}

Run engine_speak(std::string_view text) {
    Voice voice;  // the model's own voice: espeak-ng's en-us at its defaults
    voice.talker = engine().name();
    std::atomic<bool> cancel{false};
    Run r;
    std::size_t samples = 0;
    Clock::time_point first{};
    const Clock::time_point start = Clock::now();
    auto ok = engine().synthesize(text, Language::En, voice, cancel, [&](std::span<const float> s) {
        if (samples == 0) first = Clock::now();
        samples += s.size();
        return true;
    });
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok || !*ok) std::abort();
    r.first_chunk = std::chrono::duration<double>(first - start).count();
    r.audio_seconds = static_cast<double>(samples) / kSpeechRate;
    return r;
}

void report(benchmark::State& state, const Run& total, int n) {
    state.counters["rtf"] = total.seconds / total.audio_seconds;
    state.counters["first_chunk_ms"] = 1000.0 * total.first_chunk / n;
    state.counters["audio_s"] = total.audio_seconds / n;
}

template <class Speak>
void run_bench(benchmark::State& state, Speak speak) {
    Run total;
    int n = 0;
    for (auto _ : state) {
        Run r = speak(kText);
        total.seconds += r.seconds;
        total.first_chunk += r.first_chunk;
        total.audio_seconds += r.audio_seconds;
        ++n;
    }
    report(state, total, n);
}

void BM_EngineSynthesize(benchmark::State& state) {
    engine_speak(kText);  // warm: voice data loaded
    run_bench(state, engine_speak);
}
BENCHMARK(BM_EngineSynthesize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EspeakNg(benchmark::State& state) {
    espeak().speak(kText);
    run_bench(state, [](std::string_view t) { return espeak().speak(t); });
}
BENCHMARK(BM_EspeakNg)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn in every iteration, the first alternating, so drifts of the machine fall on both
// alike: the medians (with quartiles) of the pairs' ratios of the engine's wall time, time to the
// first chunk and processor time over espeak-ng's. Processor time is the whole process's (every
// thread), so a waiting thread counts as nothing and a spinning or often woken one as what it
// burns.
void BM_EngineOverEspeak(benchmark::State& state) {
    engine_speak(kText);
    espeak().speak(kText);
    auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    struct Sample {
        std::vector<double> wall, first, cpu;
    } ours, theirs;
    auto timed = [&](Sample& into, auto speak) {
        const double c0 = cpu_now();
        const Run r = speak();
        into.cpu.push_back(cpu_now() - c0);
        into.wall.push_back(r.seconds);
        into.first.push_back(r.first_chunk);
    };
    auto a = [] { return engine_speak(kText); };
    auto b = [] { return espeak().speak(kText); };
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            timed(ours, a);
            timed(theirs, b);
        } else {
            timed(theirs, b);
            timed(ours, a);
        }
        ours_first = !ours_first;
    }
    using quenlo::bench::median_ms;
    state.counters["ours_ms"] = 1000 * median_ms(ours.wall);
    state.counters["ref_ms"] = 1000 * median_ms(theirs.wall);
    quenlo::bench::report_ratios(state, "time_ratio", ours.wall, theirs.wall);
    quenlo::bench::report_ratios(state, "first_chunk_ratio", ours.first, theirs.first);
    state.counters["ours_cpu_ms"] = 1000 * median_ms(ours.cpu);
    state.counters["ref_cpu_ms"] = 1000 * median_ms(theirs.cpu);
    quenlo::bench::report_ratios(state, "cpu_ratio", ours.cpu, theirs.cpu);
}
BENCHMARK(BM_EngineOverEspeak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

QUENLO_SPEECH_BENCHMARK_MAIN();
