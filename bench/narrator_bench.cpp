// The read-aloud player on the real speech library and watermark model:
// - the time from Play to the first audio handed to the output device;
// - the peak memory of the process while a text of about two hours of speech is read with the
//   player paused: synthesis stops once it is about 30 s ahead, so the peak must stay under 200 MB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench/speech_main.h"
#include "narrator/narrator.h"
#include "voice-engine/tests/speech_fixture.h"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An output whose sinks are the null device's, noting when audio first arrives and how much.
struct Intake {
    std::atomic<Clock::rep> first{0};
    std::atomic<std::uint64_t> samples{0};
};

class CountingSink final : public audio::Sink {
  public:
    CountingSink(std::unique_ptr<audio::Sink> inner, std::shared_ptr<Intake> intake)
        : inner_(std::move(inner)), intake_(std::move(intake)) {}
    void append(std::vector<float> samples, std::uint64_t label) override {
        Clock::rep zero = 0;
        intake_->first.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
        intake_->samples += samples.size();
        inner_->append(std::move(samples), label);
    }
    void pause() override { inner_->pause(); }
    void play() override { inner_->play(); }
    void stop() override { inner_->stop(); }
    std::size_t unfinished() override { return inner_->unfinished(); }

  private:
    std::unique_ptr<audio::Sink> inner_;
    std::shared_ptr<Intake> intake_;
};

class CountingOutput final : public audio::Output {
  public:
    explicit CountingOutput(std::shared_ptr<Intake> intake) : intake_(std::move(intake)) {}
    Result<std::unique_ptr<audio::Sink>> create_sink() override {
        ASSIGN_OR_RETURN(auto inner, null_->create_sink());
        return std::make_unique<CountingSink>(std::move(inner), intake_);
    }
    std::string name() const override { return "counting"; }

  private:
    std::unique_ptr<audio::Output> null_ = audio::open_null_output();
    std::shared_ptr<Intake> intake_;
};

std::shared_ptr<const Engine> engine() {
    static std::shared_ptr<const Engine> e = [] {
        auto r = testing_support::load_speech_engine();
        if (!r) {
            std::fprintf(stderr, "load the engine: %s\n", r.error().chain().c_str());
            std::abort();
        }
        return *r;
    }();
    return e;
}

VoiceRef model_voice() {
    auto v = std::make_shared<Voice>();
    v->talker = engine()->name();  // the model's own voice
    return v;
}

Narrator start_player(std::shared_ptr<Intake> intake) {
    PlayerOptions options;
    options.open_output = [intake]() -> Result<std::unique_ptr<audio::Output>> {
        return std::make_unique<CountingOutput>(intake);
    };
    auto n = Narrator::start(
        engine(), model_voice(), 500ms, [](std::optional<ReadReport>) {}, options);
    if (!n) {
        std::fprintf(stderr, "start the player: %s\n", n.error().chain().c_str());
        std::abort();
    }
    return std::move(*n);
}

void wait_idle(const Narrator& n) {
    while (n.is_speaking()) std::this_thread::sleep_for(1ms);
}

// Three sentences of an ordinary reading, the first one 120 bytes long.
constexpr char kText[] =
    "The morning train left the station on time, and most of the passengers settled down with a "
    "book or a cup of coffee. Outside, the fields were still grey with frost. Nobody spoke much.";

void BM_PlayToFirstAudio(benchmark::State& state) {
    auto intake = std::make_shared<Intake>();
    Narrator player = start_player(intake);
    for (auto _ : state) {
        intake->first = 0;
        ReadJob job;
        job.text = kText;
        auto t0 = Clock::now();
        player.send({PlayerCommand::Play{job}});
        while (intake->first.load() == 0) std::this_thread::sleep_for(50us);
        auto first = Clock::time_point(Clock::duration(intake->first.load()));
        state.SetIterationTime(std::chrono::duration<double>(first - t0).count());
        player.stop();
        wait_idle(player);
    }
}
BENCHMARK(BM_PlayToFirstAudio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// About two hours of speech: 660 paragraphs of three sentences, each of which the stand-in voice
// speaks in about 10.4 s (1.9 hours in all).
std::string two_hours_of_text() {
    std::string text;
    for (int i = 0; i < 660; ++i) {
        if (!text.empty()) text += "\n\n";
        text += kText;
    }
    return text;
}

void BM_PausedTwoHourReadingPeakMemory(benchmark::State& state) {
    std::string text = two_hours_of_text();
    for (auto _ : state) {
        auto intake = std::make_shared<Intake>();
        Narrator player = start_player(intake);
        std::uint64_t before = peak_rss_kib();
        ReadJob job;
        job.text = text;
        player.send({PlayerCommand::Play{job}});
        player.set_paused(true);
        // Synthesis runs until it is far enough ahead, then waits: wait until the intake is still.
        std::uint64_t last = 0;
        auto still_since = Clock::now();
        while (Clock::now() - still_since < 2s) {
            std::this_thread::sleep_for(50ms);
            std::uint64_t now = intake->samples.load();
            if (now != last) {
                last = now;
                still_since = Clock::now();
            }
        }
        std::uint64_t peak = peak_rss_kib();
        state.counters["ahead_s"] = static_cast<double>(last) / 24000.0;
        state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
        state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
        state.counters["text_KB"] = static_cast<double>(text.size()) / 1024.0;
        player.stop();
        wait_idle(player);
    }
}
BENCHMARK(BM_PausedTwoHourReadingPeakMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

QUENLO_SPEECH_BENCHMARK_MAIN();
