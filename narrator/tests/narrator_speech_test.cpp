// The player on the real speech library and watermark models: the reading speed shortens the
// speech, every reading carries the watermark, and a reading played through a PulseAudio server
// reaches the sink's monitor.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "narrator/narrator.h"
#include "platform/audio/test_device.h"
#include "platform/audio/test_pulse_server.h"
#include "voice-engine/tests/speech_fixture.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

// At 93 bytes this stays under the 200 at which a job without pieces is cut.
constexpr char kText[] =
    "The library opens at nine in the morning. Bring the blue folder and the two letters with you.";

// The engine, the cloned voice and the detector are loaded once and shared by the tests, which
// only read them; each test starts its own player on its own output.
class Speech : public ::testing::Test {
  protected:
    // A failed step returns at once and leaves the later pointers null, so the order matters: the
    // voice can only be extracted once the engine is loaded and the recording made.
    static void SetUpTestSuite() {
        auto e = load_speech_engine();
        ASSERT_TRUE(e) << e.error().chain();
        engine_ = new std::shared_ptr<const Engine>(*e);
        // The process id keeps test processes that run side by side from writing the same
        // recording.
        const fs::path wav =
            fs::temp_directory_path() / fmt::format("narrator_speech_{}.wav", getpid());
        auto recording = espeak_recording("en+m3", kRecordingTranscript, wav);
        ASSERT_TRUE(recording) << recording.error().chain();
        auto v = (*e)->extract_voice(*recording, kRecordingTranscript);
        ASSERT_TRUE(v) << v.error().chain();
        voice_ = new VoiceRef(std::make_shared<Voice>(std::move(*v)));
        auto d = WatermarkDetector::load(kDetectorModel);
        ASSERT_TRUE(d) << d.error().chain();
        detector_ = new WatermarkDetector(std::move(*d));
    }
    // Deletes in reverse order of creation; a pointer that setup never reached is null, which
    // delete accepts.
    static void TearDownTestSuite() {
        delete detector_;
        delete voice_;
        delete engine_;
    }

    // Reads kText to its end on `open_output`; returns the report.
    static std::optional<ReadReport> read_through(audio::OutputOpener open_output, float speed) {
        auto [tx, rx] = make_channel<std::optional<ReadReport>>();
        PlayerOptions options;
        options.open_output = std::move(open_output);
        auto player = Narrator::start(*engine_, *voice_, 500ms, report_channel_sink(tx), options);
        EXPECT_TRUE(player) << player.error().chain();
        if (!player) return std::nullopt;
        // Must come before the send: the worker reads the speed when a job starts, so a later
        // change would miss this reading.
        player->set_speed(speed);
        ReadJob job;
        job.text = kText;
        // Without a meta the job would end with an empty report and the check below would fail.
        job.meta = R"({"source":"read"})";
        player->send({PlayerCommand::Play{job}});
        auto r = rx.recv_for(60s);
        // The outer optional is empty when nothing arrived within 60 s, the inner one when the job
        // ended without a report.
        EXPECT_TRUE(r && *r) << "no report";
        return r && *r ? **r : std::optional<ReadReport>();
    }

    // All 16 bits must match and the share must exceed one half; a detector error fails the test
    // and counts as unmarked.
    static bool marked(std::span<const float> samples) {
        auto found = detector_->detect(samples);
        EXPECT_TRUE(found) << found.error().chain();
        return found && found->matched_bits == 16 && found->share > 0.5f;
    }

    static std::shared_ptr<const Engine>* engine_;
    static VoiceRef* voice_;
    static WatermarkDetector* detector_;
};

std::shared_ptr<const Engine>* Speech::engine_ = nullptr;
VoiceRef* Speech::voice_ = nullptr;
WatermarkDetector* Speech::detector_ = nullptr;

TEST_F(Speech, AtSpeedOneAndAHalfTheSpeechTakesTwoThirdsOfTheTimeAndIsMarked) {
    // Pace 100 plays a hundred times faster than real time, so only sample counts are compared
    // here, not playing times.
    auto normal = audio::TestDevice::create(100);
    auto fast = audio::TestDevice::create(100);
    auto r1 = read_through(normal->opener(), 1.0f);
    auto r15 = read_through(fast->opener(), 1.5f);
    ASSERT_TRUE(r1 && r15);
    EXPECT_TRUE(r1->completed && r15->completed);
    auto heard1 = normal->heard();
    auto heard15 = fast->heard();
    // 48000 samples, which is 2 s at 24 kHz.
    ASSERT_GT(heard1.size(), 24000u * 2) << "a couple of sentences last a few seconds";
    EXPECT_EQ(heard1.size(), normal->appended_samples());
    double ratio = static_cast<double>(heard15.size()) / static_cast<double>(heard1.size());
    // Accepts about 0.637 to 0.697: 6 s of speech at speed 1 should come to about 4 s.
    EXPECT_NEAR(ratio, 1 / 1.5, 0.03);
    EXPECT_NEAR(r15->output_secs / r1->output_secs, 1 / 1.5, 0.03);
    EXPECT_TRUE(marked(heard1)) << "no watermark at speed 1";
    EXPECT_TRUE(marked(heard15)) << "no watermark at speed 1.5";
}

TEST_F(Speech, AReadingThroughPulseAudioReachesTheSinkMonitor) {
    auto server = audio::TestPulseServer::start();
    ASSERT_TRUE(server) << server.error().chain();
    // Recording starts before the reading so that its beginning is not lost.
    auto recorder = audio::MonitorRecorder::start(**server);
    ASSERT_TRUE(recorder) << recorder.error().chain();
    audio::PulseOptions pulse;
    pulse.server = (*server)->server();
    auto report = read_through([pulse] { return audio::open_pulse_output(pulse); }, 1.0f);
    // Leaves the recorder time to take in the end of the speech before it is stopped.
    std::this_thread::sleep_for(300ms);
    auto recorded = (*recorder)->stop();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
    // Played in real time: the playing time is about the length of the audio.
    EXPECT_NEAR(report->secs, report->output_secs, 0.5);

    // The monitor holds about as much speech as was played, and it carries the mark.
    std::size_t voiced = 0;
    // Counts windows of 1200 samples, 0.05 s each, whose root mean square exceeds 0.01; a shorter
    // remainder at the end is ignored.
    for (std::size_t at = 0; at + 1200 <= recorded.size(); at += 1200) {
        double sum = 0;
        for (std::size_t i = at; i < at + 1200; ++i) sum += double(recorded[i]) * recorded[i];
        if (std::sqrt(sum / 1200) > 0.01) ++voiced;
    }
    double voiced_secs = voiced * 0.05;
    // Pauses in the speech fall below the threshold, hence the wide lower bound: for 6 s of
    // output, between 3 and 6.5 s must be voiced.
    EXPECT_GT(voiced_secs, report->output_secs * 0.5);
    EXPECT_LT(voiced_secs, report->output_secs + 0.5);
    EXPECT_TRUE(marked(recorded)) << "the recorded speech lost its watermark";
}

}  // namespace
}  // namespace quenlo
