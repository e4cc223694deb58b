/*
 * Drives a microphone recorder with a capture device fed by the test, a sink that collects the
 * emitted events and a clock set by hand, so neither hardware nor a real 90 seconds is needed.
 * Delivered samples are mixed to mono and kept, level events report the new ones, and stopping the
 * handle gives the whole recording or an error. Tests that count events wait for one before they
 * deliver more, since samples that arrive close together could share an event. The conversion,
 * level scale and JSON layouts are checked first as plain functions, without a recorder.
 */
#include "apps/studio/src/voices/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "apps/studio/src/testing/recording_sink.h"
#include "platform/audio/test_capture.h"
#include "base/json.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using audio::InputConfig;
using audio::SampleFormat;
using audio::TestCapture;

// A steady clock that moves only when the test says so.
struct FakeClock {
    // Read once at construction, so real time spent in a test adds nothing to the recorder's
    // elapsed time.
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    // Shared rather than held by value: the function handed to the recorder keeps its own
    // reference, sees each later set() and stays valid even if it outlives this struct. Atomic
    // because the recorder may read it on another thread while the test writes.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ns =
        std::make_shared<std::atomic<std::int64_t>>(0);
    SteadyNow now() const {
        return [base = base, offset = offset_ns] {
            return base + std::chrono::nanoseconds(offset->load());
        };
    }
    // Takes the time since the start, not a step: set(89.999s) followed by set(90s) moves the
    // clock on by one millisecond.
    void set(std::chrono::duration<double> since_start) {
        offset_ns->store(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count());
    }
};

// Runs append_mono on typed samples by viewing them as raw bytes, the form in which a device
// delivers them. The format must match T, since nothing here checks that the two agree.
template <class T>
std::vector<float> mono(SampleFormat format, const std::vector<T>& interleaved,
                        std::uint16_t channels) {
    std::vector<float> out;
    append_mono(format, std::as_bytes(std::span<const T>(interleaved)), channels, out);
    return out;
}

// Polls every millisecond and returns as soon as the condition holds, so the long limit costs time
// only when a test is about to fail. The condition is tested at least once, and it runs on the
// calling thread.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A payload that does not parse fails the test but still returns a zero level, so callers can go
// on without a check of their own.
MicLevel parse_level(const std::string& payload) {
    auto json = parse_json(payload);
    EXPECT_TRUE(json) << payload;
    if (!json) return {};
    return {(*json)["level"].get<float>(), (*json)["secs"].get<float>()};
}

TEST(AppendMono, ConvertsEachFormatAndAveragesTheChannels) {
    // Unsigned samples are centred on 32768: that value becomes 0, 0 becomes -1, and 65535 becomes
    // 32767/32768, just short of 1.
    EXPECT_EQ(mono(SampleFormat::U16, std::vector<std::uint16_t>{32768, 0, 65535}, 1),
              (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
    EXPECT_EQ(mono(SampleFormat::I16, std::vector<std::int16_t>{-32768, 32767, 0}, 1),
              (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));
    // The divisor is 2^31, so 1 << 30 gives exactly 0.5 and the lowest integer exactly -1.
    EXPECT_EQ(mono(SampleFormat::I32,
                   std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1 << 30}, 1),
              (std::vector<float>{-1.0f, 0.5f}));
    // Float samples pass through unclamped: -2 stays -2.
    EXPECT_EQ(mono(SampleFormat::F32, std::vector<float>{0.25f, -2.0f}, 1),
              (std::vector<float>{0.25f, -2.0f}));

    // Stereo: one value per frame, the mean of its two channels.
    EXPECT_EQ(mono(SampleFormat::F32, std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f}, 2),
              (std::vector<float>{0.375f, 0.0f}));
    // The mean is -8192, which over 32768 is -0.25.
    EXPECT_EQ(mono(SampleFormat::I16, std::vector<std::int16_t>{-32768, 16384}, 2),
              (std::vector<float>{-0.25f}));
    // A short last frame is divided by the full channel count.
    EXPECT_EQ(mono(SampleFormat::F32, std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f}, 3),
              (std::vector<float>{(0.3f + 0.3f + 0.3f) / 3.0f, 0.2f}));
    // Formats the recorder does not take append nothing.
    EXPECT_TRUE(mono(SampleFormat::I8, std::vector<std::int8_t>{1, 2}, 1).empty());
}

// The level is (dB + 60) / 60, held between 0 and 1. An RMS of 0.1 is -20 dB and gives 40/60,
// 0.0316 is about -30 dB and gives one half, and 0.001 is -60 dB, the bottom of the scale.
// Anything quieter stays at 0, digital silence included, and 2.0 stays at 1.
TEST(MicLevelScale, SpansSixtyDecibels) {
    const struct {
        float value;
        float level;
    } cases[] = {{1.0f, 1.0f},    {0.1f, 2.0f / 3.0f}, {0.0316f, 0.5f}, {0.001f, 0.0f},
                 {0.0001f, 0.0f}, {0.0f, 0.0f},        {2.0f, 1.0f}};
    for (const auto& c : cases) {
        // A square wave: its RMS is the value itself.
        std::vector<float> samples(480);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? c.value : -c.value;
        EXPECT_NEAR(mic_level(samples), c.level, 0.001) << c.value;
    }
    // No samples means level 0, not a division by zero.
    EXPECT_EQ(mic_level({}), 0.0f);
}

// The layouts are compared as exact text, so key order and the .0 on whole numbers count. The
// inputs 0.5, 1.25 and -20.5 are exact in binary and print without stray digits. JSON has no
// infinity or NaN, so both must come out as null.
TEST(RecorderJson, MicLevelAndReportLayout) {
    EXPECT_EQ(mic_level_json({0.5f, 1.25f}), R"({"level":0.5,"secs":1.25})");
    RecordingReport report;
    report.duration_secs = 3.0f;
    report.clipped_ratio = 0.0f;
    report.speech_db = -20.5f;
    report.noise_db = -std::numeric_limits<float>::infinity();
    report.checks = {{"length", "bad", "Too short."}, {"noise", "good", "Quiet \"room\"."}};
    EXPECT_EQ(recording_report_json(report),
              R"({"duration_secs":3.0,"clipped_ratio":0.0,"speech_db":-20.5,"noise_db":null,)"
              R"("checks":[{"kind":"length","level":"bad","message":"Too short."},)"
              R"({"kind":"noise","level":"good","message":"Quiet \"room\"."}]})");
    report.checks.clear();
    report.noise_db = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(
        recording_report_json(report),
        R"({"duration_secs":3.0,"clipped_ratio":0.0,"speech_db":-20.5,"noise_db":null,"checks":[]})");
}

// Each test makes its own device, because the stream format differs from test to test. Most use
// 1000 Hz, where a sample count reads directly as milliseconds.
class Recorder : public testing::Test {
  protected:
    RecorderEnv env(std::shared_ptr<TestCapture> device) {
        return {events_, device->host(), clock_.now()};
    }
    std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
    FakeClock clock_;
};

// Ten blocks of 480 frames make 4800 mono samples, 0.1 s at 48 kHz, each the mean of 0.1 and 0.3.
// The duration must count frames: counting the 9600 interleaved values would report 0.2 s.
TEST_F(Recorder, StereoDeviceFromAScriptedStream) {
    auto device = TestCapture::create({48000, 2, SampleFormat::F32});
    // Ten blocks of 10 ms: 480 frames of (0.1, 0.3) each.
    std::vector<float> block;
    for (int i = 0; i < 480; ++i) block.insert(block.end(), {0.1f, 0.3f});
    device->script(std::vector<std::vector<std::byte>>(10, audio::sample_bytes_of(block)), 10ms);

    auto handle = start_recorder(env(device));
    ASSERT_TRUE(handle) << handle.error().chain();
    EXPECT_EQ(device->last_stream_config(), (InputConfig{48000, 2, SampleFormat::F32}));
    ASSERT_TRUE(device->wait_script_done(5s));
    // The end of the script does not mean that the last block has been reported. Stopping before
    // the event for 0.1 s arrives could leave the final duration below short. The empty check
    // comes first because back() needs an element.
    ASSERT_TRUE(wait_until([&] {
        auto e = events_->events();
        return !e.empty() && parse_level(e.back().second).secs >= 0.1f;
    }));
    auto recording = handle->stop();
    ASSERT_TRUE(recording) << recording.error().chain();
    EXPECT_EQ(recording->sample_rate, 48000u);
    ASSERT_EQ(recording->samples.size(), 4800u);
    for (float x : recording->samples) ASSERT_FLOAT_EQ(x, 0.2f);

    auto events = events_->events();
    float last_secs = 0;
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "mic-level");
        MicLevel level = parse_level(payload);
        // An RMS of 0.2 is about -13.98 dB, so the level is about 0.767 however many blocks an
        // event covers.
        EXPECT_NEAR(level.level, (20 * std::log10(0.2) + 60) / 60, 1e-5) << payload;
        EXPECT_GT(level.secs, last_secs) << "frames so far ÷ 48,000";
        last_secs = level.secs;
    }
    EXPECT_FLOAT_EQ(last_secs, 0.1f);
    EXPECT_EQ(device->streams_closed(), 1);
}

TEST_F(Recorder, LevelsCoverOnlyTheNewSamplesAndQuietTurnsEmitNothing) {
    auto device = TestCapture::create({1000, 1, SampleFormat::I16});
    auto handle = start_recorder(env(device));
    ASSERT_TRUE(handle);
    // 3277 / 32768 is just over 0.1, hence the expected level of 2/3 below.
    ASSERT_TRUE(device->deliver_samples(std::vector<std::int16_t>(500, 3277)));  // about 0.1
    ASSERT_TRUE(events_->wait_for(1));
    std::this_thread::sleep_for(250ms);  // five turns without new samples
    EXPECT_EQ(events_->count(), 1u);
    ASSERT_TRUE(device->deliver_samples(std::vector<std::int16_t>(250, -32768)));  // full scale
    ASSERT_TRUE(events_->wait_for(2));
    auto events = events_->events();
    ASSERT_EQ(events.size(), 2u);
    MicLevel first = parse_level(events[0].second), second = parse_level(events[1].second);
    EXPECT_NEAR(first.level, 2.0f / 3.0f, 0.001);
    EXPECT_FLOAT_EQ(first.secs, 0.5f);
    // Exactly 1 proves that the 250 new samples were measured alone. Over all 750 the RMS would be
    // about 0.58 and the level about 0.92. The seconds do cover the whole recording: 750 samples
    // at 1000 Hz are 0.75 s.
    EXPECT_FLOAT_EQ(second.level, 1.0f);
    EXPECT_FLOAT_EQ(second.secs, 0.75f);
    auto recording = handle->stop();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 750u);
}

// A recording is refused when it is longer than one second and every sample is exactly zero. At
// 1000 Hz, 1000 samples pass and 1001 fail, while one tiny sample among 5000 is enough to be
// accepted.
TEST_F(Recorder, TheSilenceRule) {
    const struct {
        std::size_t samples;
        std::optional<std::size_t> loud_at;  // one sample of 0.00001 here
        bool refused;
    } cases[] = {
        {1000, std::nullopt, false},  // exactly one second: never judged silent
        {1001, std::nullopt, true},
        {5000, 4321, false},
        {0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto device = TestCapture::create({1000, 1, SampleFormat::F32});
        auto handle = start_recorder(env(device));
        ASSERT_TRUE(handle);
        std::vector<float> samples(c.samples, 0.0f);
        // Negative on purpose or not, the sign matters to the check: a rule that looked for the
        // highest value would find 0 here and call this silence.
        if (c.loud_at) samples[*c.loud_at] = -0.00001f;
        // The zero case delivers nothing at all, so it covers stopping before any sound arrived:
        // an empty recording, not an error.
        if (!samples.empty()) {
            ASSERT_TRUE(device->deliver_samples(samples));
        }
        auto recording = handle->stop();
        if (c.refused) {
            ASSERT_FALSE(recording) << c.samples;
            EXPECT_EQ(
                recording.error().chain(),
                "The microphone recorded only silence. Windows may be blocking it: Settings > "
                "Privacy & security > Microphone > allow desktop apps.");
        } else {
            ASSERT_TRUE(recording) << c.samples << ": " << recording.error().chain();
            EXPECT_EQ(recording->samples.size(), c.samples);
        }
    }
}

// The limit goes by the clock and not by the samples: only 2.5 s of audio has been delivered when
// the recorder ends itself.
TEST_F(Recorder, EndsByItselfAtNinetySecondsAndKeepsTheRecording) {
    auto device = TestCapture::create({1000, 1, SampleFormat::F32});
    auto handle = start_recorder(env(device));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(device->deliver_samples(std::vector<float>(1000, 0.5f)));
    ASSERT_TRUE(events_->wait_for(1));

    clock_.set(89.999s);  // 89 whole seconds: the recording goes on
    // Two deliveries follow, each waited for. To report the second, the recorder has to come round
    // again with the clock already at 89.999 s, which shows that it did not round up to 90.
    ASSERT_TRUE(device->deliver_samples(std::vector<float>(1000, 0.5f)));
    ASSERT_TRUE(events_->wait_for(2));
    ASSERT_TRUE(device->deliver_samples(std::vector<float>(500, 0.5f)));
    ASSERT_TRUE(events_->wait_for(3));

    clock_.set(90s);
    // The closed stream is the sign that the recorder has ended; the event count and the refused
    // delivery are meaningful only after it.
    ASSERT_TRUE(wait_until([&] { return device->streams_closed() == 1; }));
    EXPECT_EQ(events_->count(), 3u) << "no level at or after 90 s";
    EXPECT_FLOAT_EQ(parse_level(events_->events().back().second).secs, 2.5f);
    EXPECT_FALSE(device->deliver_samples(std::vector<float>(10, 0.5f))) << "capture has stopped";

    // The handle still has to be stopped to collect the samples, though capture ended earlier.
    auto recording = handle->stop();
    ASSERT_TRUE(recording) << recording.error().chain();
    EXPECT_EQ(recording->samples.size(), 2500u);
}

// Each case breaks the device in one way before the start and compares the full error chain,
// context first and then the device's own words after a colon. A failed stream build passes the
// device's words on without a context.
TEST_F(Recorder, StartFailuresCarryTheirCauses) {
    const struct {
        std::function<void(TestCapture&)> setup;
        std::string error;
    } cases[] = {
        {[](TestCapture& d) { d.set_missing(true); },
         "No microphone found. Plug one in, or check Windows sound settings."},
        {[](TestCapture& d) { d.fail_config("device busy"); },
         "Couldn't open the microphone: device busy"},
        {[](TestCapture& d) {
             d.set_config({48000, 1, SampleFormat::I8});
         },
         "unsupported microphone format i8"},
        {[](TestCapture& d) {
             d.set_config({48000, 2, SampleFormat::F64});
         },
         "unsupported microphone format f64"},
        {[](TestCapture& d) { d.fail_build("no stream for you"); }, "no stream for you"},
        {[](TestCapture& d) { d.fail_play("device unplugged"); },
         "Couldn't start the microphone: device unplugged"},
    };
    for (const auto& c : cases) {
        auto device = TestCapture::create({48000, 1, SampleFormat::F32});
        c.setup(*device);
        auto handle = start_recorder(env(device));
        ASSERT_FALSE(handle) << c.error;
        EXPECT_EQ(handle.error().chain(), c.error);
        EXPECT_FALSE(device->playing());
    }
}

TEST_F(Recorder, StreamErrorsAreWrittenAndTheRecordingGoesOn) {
    auto device = TestCapture::create({1000, 1, SampleFormat::F32});
    auto handle = start_recorder(env(device));
    ASSERT_TRUE(handle);
    // The capture surrounds just the report, so the line must be written by the time report_error
    // returns.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(device->report_error("buffer overrun"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "microphone error: buffer overrun\n");
    ASSERT_TRUE(device->deliver_samples(std::vector<float>(100, 0.25f)));
    auto recording = handle->stop();
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->samples.size(), 100u);
}

// The level is emitted after the buffer lock is let go: an event sink that takes its time never
// holds up the capture callback.
TEST_F(Recorder, ASlowEventSinkDoesNotStallCapture) {
    struct SlowSink final : EventSink {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> first{true};
        void emit(std::string_view, std::string_view) override {
            // Only the first event blocks. The exchange also keeps set_value to a single call,
            // since a second one on the same promise would throw.
            if (first.exchange(false)) {
                entered.set_value();
                release.wait();
            }
        }
    };
    auto sink = std::make_shared<SlowSink>();
    std::promise<void> release;
    // Both futures are set up before the recorder starts, because an event can arrive on its
    // thread as soon as samples do.
    sink->release = release.get_future().share();
    auto entered = sink->entered.get_future();

    auto device = TestCapture::create({1000, 1, SampleFormat::F32});
    auto handle = start_recorder({sink, device->host(), clock_.now()});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(device->deliver_samples(std::vector<float>(100, 0.5f)));
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);

    // Delivered from another thread, so that a callback stuck on the lock shows up as a timeout
    // here instead of hanging the test.
    auto delivered = std::async(
        std::launch::async, [&] { return device->deliver_samples(std::vector<float>(100, 0.5f)); });
    // This must not end the test on failure: the sink has to be released first, because the future
    // from std::async waits for its task when destroyed.
    EXPECT_EQ(delivered.wait_for(2s), std::future_status::ready)
        << "capture waited for the event sink";
    release.set_value();
    EXPECT_TRUE(delivered.get());
    auto recording = handle->stop();
    ASSERT_TRUE(recording);
    // Both deliveries are kept, including the one made while the sink was blocked.
    EXPECT_EQ(recording->samples.size(), 200u);
}

TEST_F(Recorder, ADroppedHandleEndsTheRecording) {
    auto device = TestCapture::create({1000, 1, SampleFormat::F32});
    {
        auto handle = start_recorder(env(device));
        ASSERT_TRUE(handle);
        EXPECT_TRUE(device->playing());
    }
    // Leaving the scope destroys the handle without stop(). The wait allows the stream to close a
    // little after the destructor returns.
    EXPECT_TRUE(wait_until([&] { return device->streams_closed() == 1; }));
}

}  // namespace
}  // namespace quenlo
