/*
 * Checks playback on a null device paced by the clock, on a test device moved forward by hand, and
 * on a private PulseAudio server. Tests append labelled mono buffers at 24 kHz to a sink and watch
 * its count of unfinished buffers, which drain polls down to zero. Where real sound matters, a
 * recorder of the server's monitor runs beside the sink, and the recording is judged by how many
 * samples exceed a threshold.
 */
#include "platform/audio/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

#include "platform/audio/test_device.h"
#include "platform/audio/test_pulse_server.h"

namespace quenlo::audio {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Each call starts at phase zero, so buffers join smoothly only when they hold whole cycles: 6000
// samples at 440 Hz are 110 cycles, and 12000 at 300 Hz are 150.
std::vector<float> sine(std::size_t n, double hz, float amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / kSampleRate));
    return out;
}

// Waits until the sink has nothing unfinished; returns how long that took, or none at the deadline.
std::optional<std::chrono::duration<double>> drain(Sink& sink, std::chrono::seconds limit) {
    // Time counts from this call, not from the first append, so audio already played is missing
    // from the result. Polling can add some milliseconds.
    auto t0 = steady::now();
    while (sink.unfinished() > 0) {
        if (steady::now() - t0 > limit) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return steady::now() - t0;
}

TEST(NullOutput, PlaysAtThePaceOfTheClockAndHoldsWhilePaused) {
    auto output = open_null_output();
    auto sink = output->create_sink();
    ASSERT_TRUE(sink);
    auto& s = **sink;
    // Paused before anything is appended, so that no part of the first buffer can play early.
    s.pause();
    s.append(std::vector<float>(2400), 0);  // 100 ms
    s.append(std::vector<float>(2400), 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(s.unfinished(), 2u) << "a paused sink keeps its buffers";
    s.play();
    auto took = drain(s, 5s);
    ASSERT_TRUE(took);
    // The 10 ms of slack covers audio that plays between play() and the moment drain reads the
    // clock.
    EXPECT_GE(took->count(), 0.19) << "200 ms of audio cannot end sooner";

    // Time spent with nothing to play is not credited to audio appended later.
    std::this_thread::sleep_for(100ms);
    // If the idle 100 ms counted as playing time, this 100 ms buffer would already be finished at
    // the next line.
    s.append(std::vector<float>(2400), 2);
    EXPECT_EQ(s.unfinished(), 1u);
    s.stop();
    EXPECT_EQ(s.unfinished(), 0u);
    s.append(std::vector<float>(2400), 3);
    EXPECT_EQ(s.unfinished(), 1u) << "a stopped sink plays what comes next";
}

TEST(TestDevice, RecordsBuffersWithLabelsAndWhatWasHeard) {
    auto device = TestDevice::create(0);
    auto output = device->opener()();
    ASSERT_TRUE(output);
    auto sink = (*output)->create_sink();
    ASSERT_TRUE(sink);
    (*sink)->append(std::vector<float>(100, 0.5f), 7);
    (*sink)->append(std::vector<float>(50, 0.25f), 8);
    (*sink)->append(std::vector<float>(10, 0.125f), 9);
    EXPECT_EQ((*sink)->unfinished(), 3u);
    // Playback moves only when the test says so: this ends the 100-sample buffer, and advance(20)
    // then plays 20 of the next buffer's 50 samples.
    EXPECT_TRUE(device->finish_buffer());
    EXPECT_EQ((*sink)->unfinished(), 2u);
    device->advance(20);
    (*sink)->stop();
    device->advance(1000);  // nothing is left to play
    auto log = device->sinks();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].buffers.size(), 3u);
    EXPECT_EQ(log[0].buffers[0].heard, 100u);
    EXPECT_EQ(log[0].buffers[1].heard, 20u);
    EXPECT_EQ(log[0].buffers[2].heard, 0u);
    EXPECT_TRUE(log[0].stopped);
    // Label 9 is absent because stop came before any of its buffer was heard. The heard samples
    // are 100 + 20, while the appended ones count all three buffers, 100 + 50 + 10.
    EXPECT_EQ(device->heard_labels(), (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(device->heard().size(), 120u);
    EXPECT_EQ(device->appended_samples(), 160u);
    sink->reset();
    // The log is fetched again, since the copy above was taken before the sink was destroyed.
    EXPECT_TRUE(device->sinks()[0].destroyed);
}

TEST(TestDevice, GoesMissingAndRefusesSinksOnRequest) {
    auto device = TestDevice::create(1);
    device->set_missing(true);
    auto none = device->opener()();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no test device");
    device->set_missing(false);
    auto output = device->opener()();
    ASSERT_TRUE(output);
    // The refused attempt is not counted as an open.
    EXPECT_EQ(device->opens(), 1);
    device->refuse_sinks(1);
    EXPECT_FALSE((*output)->create_sink());
    EXPECT_TRUE((*output)->create_sink());
}

TEST(PulseOutput, NoServerIsAnErrorAndTheNullDeviceOnlyWhenAskedFor) {
    PulseOptions options;
    options.server = "unix:/nonexistent/quenlo/native";
    auto pulse = open_pulse_output(options);
    ASSERT_FALSE(pulse);
    EXPECT_EQ(pulse.error().message(), "connect to the sound server");

    const char* old = getenv("PULSE_SERVER");
    // Both values are copied before the environment changes, as setenv may invalidate what getenv
    // returned. The pointers later tell only whether each variable was set.
    std::string saved = old ? old : "";
    const char* old_choice = getenv("QUENLO_AUDIO");
    std::string saved_choice = old_choice ? old_choice : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/quenlo/native", 1);
    // A choice inherited from the caller's environment would decide the first open, so it is
    // removed. With the same dead address, naming the null device then makes the second open
    // succeed.
    unsetenv("QUENLO_AUDIO");
    auto none = open_default_output();
    setenv("QUENLO_AUDIO", "null", 1);
    auto null = open_default_output();
    old ? setenv("PULSE_SERVER", saved.c_str(), 1) : unsetenv("PULSE_SERVER");
    old_choice ? setenv("QUENLO_AUDIO", saved_choice.c_str(), 1) : unsetenv("QUENLO_AUDIO");
    // Both results are checked after the environment is restored, so a failing ASSERT cannot leave
    // it changed.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "connect to the sound server");
    ASSERT_TRUE(null);
    EXPECT_EQ((*null)->name(), "null");
}

class PulseServerTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use server and
    // output without checking them. A server that does not start is a failure here, not a skip.
    void SetUp() override {
        auto s = TestPulseServer::start();
        ASSERT_TRUE(s) << s.error().chain();
        server = std::move(*s);
        PulseOptions options;
        options.server = server->server();
        auto o = open_pulse_output(options);
        ASSERT_TRUE(o) << o.error().chain();
        output = std::move(*o);
    }

    std::unique_ptr<TestPulseServer> server;
    // Declared after server and therefore destroyed first, while the server is still there unless
    // the test has dropped it.
    std::unique_ptr<Output> output;
};

// RMS of a stretch of the recording.
float rms(std::span<const float> x) {
    // Summed in double so that many small squares are not lost to float rounding. An empty stretch
    // gives 0 without dividing by zero.
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0.f : static_cast<float>(std::sqrt(sum / x.size()));
}

TEST_F(PulseServerTest, MonitorHoldsWhatThePausedThenPlayedSinkWasGiven) {
    // Recording starts before the pause, so the silent stretch is part of what is checked.
    auto rec = MonitorRecorder::start(*server);
    ASSERT_TRUE(rec) << rec.error().chain();
    auto sink = output->create_sink();
    ASSERT_TRUE(sink) << sink.error().chain();
    auto& s = **sink;
    s.pause();
    s.append(sine(6000, 440, 0.5f), 0);
    s.append(sine(6000, 440, 0.5f), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.unfinished(), 2u) << "nothing plays while paused";
    s.play();
    auto took = drain(s, 10s);
    ASSERT_TRUE(took) << "the stream never finished";
    EXPECT_GE(took->count(), 0.4);
    std::this_thread::sleep_for(200ms);
    auto recorded = (*rec)->stop();

    // The paused stretch is silent; then comes 0.5 s of the tone at its level (RMS 0.5/sqrt(2)).
    ASSERT_GT(recorded.size(), 12000u);
    // The recording's size stands for no loud sample yet, and makes the later range check fail if
    // none is found.
    std::size_t loud = 0, first = recorded.size();
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (std::fabs(recorded[i]) > 0.1f) {
            ++loud;
            first = std::min(first, i);
        }
    // 4800 samples are 0.2 s, less than the 0.3 s pause, to allow for a recorder that starts late.
    EXPECT_GE(first, 4800u) << "sound was heard during the pause";
    // A sine with a peak of 0.5 is above 0.1 for about 87% of the time, which makes about 10460 of
    // 12000 samples; the accepted range is 7800 to 11400.
    EXPECT_NEAR(static_cast<double>(loud), 12000.0 * 0.8, 12000.0 * 0.15);
    // Ensures the whole tone was recorded, which also keeps the span below inside the buffer.
    ASSERT_LT(first + 12000, recorded.size() + 1);
    // Leaves out 50 ms at either end of the tone and measures the 0.4 s between them.
    std::span<const float> tone(recorded.data() + first + 1200, 9600);
    EXPECT_NEAR(rms(tone), 0.5f / std::sqrt(2.f), 0.05f);
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < tone.size(); ++i)
        if ((tone[i - 1] < 0) != (tone[i] < 0)) ++crossings;
    // A sine crosses zero twice a cycle: 440 Hz over 0.4 s gives 352 crossings, which tells the
    // pitch as the RMS tells the level.
    EXPECT_NEAR(static_cast<double>(crossings), 2 * 440 * 0.4, 20);
}

TEST_F(PulseServerTest, StopSilencesAtOnceAndTheSinkPlaysAgain) {
    auto rec = MonitorRecorder::start(*server);
    ASSERT_TRUE(rec);
    auto sink = output->create_sink();
    ASSERT_TRUE(sink);
    auto& s = **sink;
    s.append(sine(48000, 300, 0.5f), 0);  // 2 s
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.unfinished(), 1u);
    s.stop();
    EXPECT_EQ(s.unfinished(), 0u);
    // Long enough that a first buffer still sounding after stop would add clearly to the loud
    // samples counted below.
    std::this_thread::sleep_for(500ms);
    s.append(sine(2400, 300, 0.5f), 1);
    ASSERT_TRUE(drain(s, 10s));
    std::this_thread::sleep_for(200ms);
    auto recorded = (*rec)->stop();
    std::size_t loud = 0;
    for (float v : recorded)
        if (std::fabs(v) > 0.1f) ++loud;
    // About 0.3 s of the first buffer and the 0.1 s one; far from the 2 s the first one held.
    EXPECT_LT(loud, 24000u * 0.8);
    EXPECT_GT(loud, 2400u * 0.8);
}

// A sink comes back without waiting for the server to take its stream: made while the server is
// stopped, it is handed over at once, and what it is given plays once the server goes on.
TEST_F(PulseServerTest, ASinkIsHandedOverBeforeTheServerHasTakenItsStream) {
    auto rec = MonitorRecorder::start(*server);
    ASSERT_TRUE(rec) << rec.error().chain();
    std::mutex mu;
    std::condition_variable cv;
    bool made = false, resumed = false;
    // SIGSTOP freezes the process but leaves its connections open, so the client sees a server
    // that does not answer, not one that has gone.
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    std::thread resume([&] {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 10s, [&] { return made; });  // a sink that waited would come only now
        // Set under the mutex before the server continues, so a false value proves that it was
        // still stopped. The 10 s limit also wakes the server when create_sink is blocked on it,
        // and the test then fails instead of hanging.
        resumed = true;
        kill(server->pid(), SIGCONT);
    });
    auto sink = output->create_sink();
    bool before_resume;
    {
        std::lock_guard lock(mu);
        // Read in the same locked section that sets made, so the resuming thread cannot act on
        // made before this value is taken.
        before_resume = !resumed;
        made = true;
    }
    cv.notify_all();
    // Joined before any ASSERT: returning with a joinable thread would terminate the whole test
    // program.
    resume.join();
    EXPECT_TRUE(before_resume) << "create_sink waited for the stopped server";
    ASSERT_TRUE(sink) << sink.error().chain();
    auto& s = **sink;
    s.pause();
    s.append(sine(4800, 440, 0.5f), 0);
    s.play();
    ASSERT_TRUE(drain(s, 10s)) << "the stream never finished";
    std::this_thread::sleep_for(200ms);
    auto recorded = (*rec)->stop();
    std::size_t loud = 0;
    for (float v : recorded)
        if (std::fabs(v) > 0.1f) ++loud;
    EXPECT_NEAR(static_cast<double>(loud), 4800.0 * 0.8, 4800.0 * 0.2);
}

TEST_F(PulseServerTest, ALostServerLeavesTheSinkPlayingByTheClock) {
    auto sink = output->create_sink();
    ASSERT_TRUE(sink);
    auto& s = **sink;
    s.append(sine(12000, 300, 0.5f), 0);
    s.append(sine(12000, 300, 0.5f), 1);
    std::this_thread::sleep_for(100ms);
    // Takes the server away about 0.1 s into 1 s of audio.
    server.reset();
    auto took = drain(s, 10s);
    ASSERT_TRUE(took) << "the sink stalled when its server went";
    // Roughly 0.9 s is left to play. Taking at least 0.5 s shows that the rest was paced by the
    // clock and not dropped at once.
    EXPECT_GE(took->count(), 0.5);
    // With the server gone a new sink is refused, not silently played into nothing.
    auto again = output->create_sink();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "connect to the sound server");
}

}  // namespace
}  // namespace quenlo::audio
