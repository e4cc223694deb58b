// The whole road of a voice from the microphone: espeak-ng speaks into a PulseAudio null sink, the
// recorder captures the sink's monitor as the default source, and the recording becomes a voice in
// which our speech library then speaks.
#include <gtest/gtest.h>

#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/voices/recording_commands.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "apps/studio/src/voices/voice_commands.h"
#include "platform/audio/capture.h"
#include "platform/audio/output.h"
#include "platform/audio/test_pulse_server.h"
#include "voice-engine/engine.h"
#include "base/json.h"
#include "base/tests/signal_measures.h"
#include "voice-engine/tests/speech_fixture.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

// Fills the translator slot of the recording and voice commands and hands each text back
// unchanged.
std::string same(std::string_view text) { return std::string(text); }

TEST(RecordingRoundTrip, AMicrophoneRecordingBecomesAVoiceThatSpeaks) {
    auto server = audio::TestPulseServer::start();
    if (!server) GTEST_SKIP() << "no pulseaudio: " << server.error().chain();
    audio::PulseOptions pulse;
    // Capture and output are both opened with this address, so the sound played below reaches the
    // recorder through one server.
    pulse.server = (*server)->server();

    TestApp app("roundtrip");
    AppState& state = app.state();
    auto said_aloud = espeak_recording("en+f3", kRecordingTranscript, app.root() / "said.wav");
    ASSERT_TRUE(said_aloud) << said_aloud.error().chain();
    const std::vector<float> speech = std::move(*said_aloud);
    // More than two seconds of samples at kSpeechRate, so the duration and level checks below have
    // real speech to measure.
    ASSERT_GT(speech.size(), kSpeechRate * 2u);

    auto events = std::make_shared<RecordingSink>();
    RecorderEnv env{events, audio::open_pulse_capture(pulse)};
    // Recording starts before playback, or the first words would be lost and the duration check
    // below could fail.
    auto started = start_recording(state, env, same);
    ASSERT_TRUE(started) << started.error().chain();

    // Speak into the null sink, wait until it has been heard, and a little more.
    auto output = audio::open_pulse_output(pulse);
    ASSERT_TRUE(output) << output.error().chain();
    auto sink = (*output)->create_sink();
    ASSERT_TRUE(sink);
    (*sink)->append(speech, 0);
    // The deadline keeps a stalled sink from hanging the test. Reaching it is no failure in
    // itself; the checks on the recording decide.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((*sink)->unfinished() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);

    auto stopped = stop_recording(state, same);
    ASSERT_TRUE(stopped) << stopped.error().chain();
    auto report = parse_json(*stopped);
    ASSERT_TRUE(report);
    const float speech_secs = static_cast<float>(speech.size()) / kSpeechRate;
    // The recorder ran from before the first sample until after the last, so its duration can't be
    // shorter than the speech.
    EXPECT_GE((*report)["duration_secs"].get<float>(), speech_secs);
    EXPECT_GT((*report)["speech_db"].get<float>(), -40.0f) << *stopped;
    // An assertion rather than an expectation, because back() below needs a list that isn't empty.
    ASSERT_GT(events->count(), 10u) << "mic-level while recording";
    auto last = parse_json(events->events().back().second);
    // The last level event may come a little before the stop, hence nine tenths of the speech and
    // not all of it.
    EXPECT_GT((*last)["secs"].get<float>(), speech_secs * 0.9f);

    // Read before create_voice, which empties the pending recording when it succeeds.
    auto pending = state.pending_recording.copy();
    ASSERT_TRUE(pending);
    EXPECT_GT(rms(*pending), 0.02) << "the speech was captured";

    auto engine = load_speech_engine();
    ASSERT_TRUE(engine) << engine.error().chain();
    state.engine_state.replace(EngineReady{*engine});

    // The transcript is the very text espeak-ng was given, so the words match the recorded sound.
    auto created = create_voice(state, "From the microphone", kRecordingTranscript, "own", same);
    ASSERT_TRUE(created) << created.error().chain();
    auto meta = parse_json(*created);
    ASSERT_TRUE(meta);
    const std::string id = (*meta)["id"].get<std::string>();
    EXPECT_TRUE(fs::exists(app.data() / "voices" / id / "sample.wav"));
    EXPECT_EQ(state.settings.lock()->active_voice, id);

    // The lock lasts for this statement only. The shared pointer keeps the voice alive during
    // synthesis without holding the cache.
    std::shared_ptr<const Voice> voice = state.voice_cache.lock()->at(id);
    std::vector<float> said;
    std::atomic<bool> cancel{false};
    auto spoken =
        (*engine)->synthesize("Hello! This is my new voice, made from a recording.", Language::En,
                              *voice, cancel, [&](std::span<const float> s) {
                                  said.insert(said.end(), s.begin(), s.end());
                                  return true;
                              });
    ASSERT_TRUE(spoken) << spoken.error().chain();
    EXPECT_TRUE(*spoken);
    // More than kSpeechRate samples means over a second of speech; the level check then rules out
    // silence.
    EXPECT_GT(said.size(), kSpeechRate);
    EXPECT_GT(rms(said), 0.01);
}

}  // namespace
}  // namespace quenlo
