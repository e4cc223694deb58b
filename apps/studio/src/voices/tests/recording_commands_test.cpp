/*
 * Runs the start and stop commands against a real application state with a test microphone and a
 * hand-set clock. Starting puts a recorder in the state's single slot; stopping empties the slot,
 * converts the samples to 24 kHz, stores them as the pending recording and answers a JSON report.
 * The tests check both the answer and what is left in the state, above all that a failed stop
 * leaves the earlier pending recording alone. Expected messages go through the same mark function
 * that the commands get as their translator, so text left untranslated shows up.
 */
#include "apps/studio/src/voices/recording_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/audio/test_capture.h"
#include "platform/audio/test_device.h"
#include "base/json.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using audio::SampleFormat;
using audio::TestCapture;

// Returns false at the limit instead of failing, so each caller decides how serious that is.
// Conditions that lock the state do so afresh on each try and let go between tries.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A 200 Hz sine that peaks at 0.3, so it is neither silent nor clipped. At 48 kHz one period is
// 240 samples.
std::vector<float> tone(std::size_t n, std::uint32_t rate) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] =
            0.3f * static_cast<float>(std::sin(2 * M_PI * 200.0 * static_cast<double>(i) / rate));
    return s;
}

class RecordingCommands : public testing::Test {
  protected:
    RecorderEnv env() { return {events_, device_->host(), now_}; }
    AppState& state() { return app_.state(); }
    // A null slot means that no recording is held. The lock lasts just for this expression, so a
    // command called next can take it.
    bool holds_recorder() { return *state().recorder.lock() != nullptr; }

    TestApp app_{"recording_commands"};
    std::shared_ptr<TestCapture> device_ = TestCapture::create({48000, 1, SampleFormat::F32});
    std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
    // Must be declared before now_, whose initialiser copies this pointer: members are initialised
    // in declaration order, and the other way round it would copy one not yet constructed.
    std::shared_ptr<std::atomic<std::int64_t>> offset_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    SteadyNow now_ = [base = std::chrono::steady_clock::now(), offset = offset_] {
        return base + std::chrono::nanoseconds(offset->load());
    };
};

TEST_F(RecordingCommands, StopKeepsTheRecordingAt24kHz) {
    auto started = start_recording(state(), env(), mark);
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(*started, "null");
    ASSERT_TRUE(device_->deliver_samples(tone(96000, 48000)));  // 2 s at 48 kHz
    ASSERT_TRUE(events_->wait_for(1)) << "mic-level";

    auto answer = stop_recording(state(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    auto report = parse_json(*answer);
    ASSERT_TRUE(report);
    // The duration is the same before and after conversion: 96000 samples at 48 kHz and 48000 at
    // 24 kHz are both 2 s.
    EXPECT_FLOAT_EQ((*report)["duration_secs"].get<float>(), 2.0f);
    for (const auto& check : (*report)["checks"])
        EXPECT_TRUE(check["message"].get<std::string>().starts_with("‹")) << check;
    auto pending = state().pending_recording.copy();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->size(), 48000u) << "half as many samples at 24 kHz";
    EXPECT_FALSE(holds_recorder());
}

// The second start answers success like the first, so a caller cannot tell the two apart by the
// answer.
TEST_F(RecordingCommands, ASecondStartChangesNothingAndASecondStopFails) {
    ASSERT_TRUE(start_recording(state(), env(), mark));
    ASSERT_TRUE(device_->deliver_samples(tone(4800, 48000)));
    auto again = start_recording(state(), env(), mark);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "null");
    EXPECT_EQ(device_->streams_built(), 1) << "the first recording goes on";
    ASSERT_TRUE(device_->deliver_samples(tone(4800, 48000)));

    auto answer = stop_recording(state(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    // Two deliveries of 4800 make 9600 samples, or 4800 at 24 kHz. Had the second start begun
    // afresh, only 2400 would be left.
    EXPECT_EQ(state().pending_recording.copy()->size(), 4800u);
    auto second = stop_recording(state(), mark);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().chain(), mark("Not recording."));
}

TEST_F(RecordingCommands, ARecordingThatEndedAt90SecondsIsStillHeldAndCollected) {
    ASSERT_TRUE(start_recording(state(), env(), mark));
    ASSERT_TRUE(device_->deliver_samples(tone(48000, 48000)));
    ASSERT_TRUE(events_->wait_for(1));
    offset_->store(std::chrono::nanoseconds(90s).count());
    // The recorder has to end by itself before the next start, or this would repeat the case of a
    // start during a running recording.
    ASSERT_TRUE(eventually([&] { return device_->streams_closed() == 1; }));

    ASSERT_TRUE(start_recording(state(), env(), mark));
    EXPECT_EQ(device_->streams_built(), 1) << "a held recording is never replaced";
    auto answer = stop_recording(state(), mark);
    ASSERT_TRUE(answer) << answer.error().chain();
    // The full second recorded before the limit is still there: 48000 samples become 24000.
    EXPECT_EQ(state().pending_recording.copy()->size(), 24000u);
}

TEST_F(RecordingCommands, FailuresAnswerTheWholeChainTranslated) {
    device_->fail_config("device busy");
    auto started = start_recording(state(), env(), mark);
    ASSERT_FALSE(started);
    // Only the context is translated; the device's own message follows as it came.
    EXPECT_EQ(started.error().chain(), mark("Couldn't open the microphone") + ": device busy");
    EXPECT_FALSE(holds_recorder());
    device_->fail_config("");

    device_->set_missing(true);
    started = start_recording(state(), env(), mark);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(),
              mark("No microphone found. Plug one in, or check Windows sound settings."));
    device_->set_missing(false);

    // Only silence: refused, and the earlier pending recording stays.
    state().pending_recording.replace(std::vector<float>{0.5f});
    ASSERT_TRUE(start_recording(state(), env(), mark));
    // One sample more than a second at 48 kHz, the shortest recording that can be refused as
    // silent.
    ASSERT_TRUE(device_->deliver_samples(std::vector<float>(48001, 0.0f)));
    auto answer = stop_recording(state(), mark);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(),
              mark("The microphone recorded only silence. Windows may be blocking it: Settings > "
                   "Privacy & security > Microphone > allow desktop apps."));
    EXPECT_FALSE(holds_recorder());
    EXPECT_EQ(state().pending_recording.copy(), std::vector<float>{0.5f});
}

// The sink throws on the first level event, while the recorder is running. The exception must not
// escape its thread, which would end the whole process; it comes back as the error of the stop
// command.
TEST_F(RecordingCommands, ARecorderThatCrashes) {
    struct ThrowingSink final : EventSink {
        void emit(std::string_view, std::string_view) override { throw std::runtime_error("boom"); }
    };
    state().pending_recording.replace(std::vector<float>{0.5f});
    ASSERT_TRUE(
        start_recording(state(), {std::make_shared<ThrowingSink>(), device_->host(), now_}, mark));
    ASSERT_TRUE(device_->deliver_samples(tone(480, 48000)));
    // Waiting for the stream to close makes sure that the throw has happened before the stop, and
    // shows that a crash still releases the device.
    ASSERT_TRUE(eventually([&] { return device_->streams_closed() == 1; }));
    auto answer = stop_recording(state(), mark);
    ASSERT_FALSE(answer);
    // Compared without mark: this message is answered untranslated.
    EXPECT_EQ(answer.error().chain(), "recorder crashed");
    // The slot is emptied even after a crash, so a later start is not taken for a second one.
    EXPECT_FALSE(holds_recorder());
    EXPECT_EQ(state().pending_recording.copy(), std::vector<float>{0.5f});
}

TEST_F(RecordingCommands, StartingStopsTheReading) {
    qt_fake_reset();
    const Language langs[] = {Language::En};
    set_languages(langs, Language::En);
    // 50 chunks of 2400 samples are 120000, which is 5 s at 24 kHz: long enough that the reading
    // does not finish by itself before the recording starts.
    std::vector<qt_fake_chunk> take(50, qt_fake_chunk{2400, 0.1f});  // 5 s a piece
    qt_fake_push_takes(take.data(), static_cast<std::int32_t>(take.size()), QT_OK, nullptr, 4);
    auto output = audio::TestDevice::create(0);
    PlayerOptions options;
    options.open_output = output->opener();
    auto voice = std::make_shared<Voice>();
    voice->talker = fake_engine()->name();
    voice->spk_emb = {1, 1};
    voice->num_codebooks = 16;
    voice->ref_t = 1;
    // One code for each of the 16 codebooks over a single reference frame, to agree with
    // num_codebooks and ref_t.
    voice->codes.assign(16, 1);
    auto player = Narrator::start(
        fake_engine(), voice, 500ms, [](auto) {}, options);
    ASSERT_TRUE(player) << player.error().chain();
    // The narrator is moved into the state because start_recording gets nothing but the state to
    // find it by.
    state().player.lock()->emplace(std::move(*player));
    (*state().player.lock())
        ->speak(1,
                {"This is the first sentence of a long reading.",
                 "This is the second sentence of a long reading."},
                std::nullopt);
    // The reading must be heard to start first; otherwise the check after start_recording would
    // pass with nothing to stop.
    ASSERT_TRUE(eventually([&] { return (*state().player.lock())->is_speaking(); }));

    ASSERT_TRUE(start_recording(state(), env(), mark));
    EXPECT_TRUE(eventually([&] { return !(*state().player.lock())->is_speaking(); }));
    ASSERT_TRUE(device_->deliver_samples(tone(4800, 48000)));
    // Stopping the reading does not disturb the recording, which still ends normally.
    EXPECT_TRUE(stop_recording(state(), mark));
}

}  // namespace
}  // namespace quenlo
