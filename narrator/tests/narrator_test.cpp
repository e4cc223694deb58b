// The player over the scripted speech library and the test audio device: commands, status,
// reports, voices, speed and the bound on how far synthesis runs ahead.
#include "narrator/narrator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "platform/audio/test_device.h"
#include "qwen_fake.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kGenerator = fs::path(QUENLO_MODELS_DIR) / "audioseal-16bit-generator.onnx";
constexpr char kTalker[] = "qwen-talker-0.6b-base-Q8_0.gguf";
constexpr auto kPreRoll = 500ms;

// Pieces of at least 30 characters, so each is one library call (no short-text retry).
std::string piece(int i) { return fmt::format("This is sentence number {} of the reading.", i); }
std::vector<std::string> pieces(int n, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(piece(i));
    return out;
}

// One scripted take per piece: `seconds` of square-wave "speech" in chunks of 0.1 s.
void script(int takes, double seconds = 0.3) {
    int chunks = static_cast<int>(std::lround(seconds * 10));
    std::vector<qt_fake_chunk> take(static_cast<std::size_t>(chunks), qt_fake_chunk{2400, 0.1f});
    qt_fake_push_takes(take.data(), static_cast<std::int32_t>(take.size()), QT_OK, nullptr, takes);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

VoiceRef make_voice(float tag) {
    auto v = std::make_shared<Voice>();
    v->talker = kTalker;
    v->ref_text = "A reference transcript.";
    v->spk_emb = {tag, tag, tag};
    v->num_codebooks = 16;
    v->ref_t = 1;
    v->codes.assign(16, 1);
    return v;
}

// The voice tag the library was given for its i-th synthesis call.
float voice_of_call(int i) {
    const qt_fake_synth_record* r = qt_fake_synth_at(i);
    if (!r || !r->embedding) return -1;
    return r->embedding[0];
}

class Player : public ::testing::Test {
  protected:
    void SetUp() override {
        qt_fake_reset();
        const Language langs[] = {Language::En};
        set_languages(langs, Language::En);
        auto e = Engine::load("/models/qwen-talker-0.6b-base-Q8_0.gguf",
                              "/models/qwen-tokenizer-12hz-F32.gguf", kGenerator);
        ASSERT_TRUE(e) << e.error().chain();
        engine = *e;
        voice_a = make_voice(1);
        voice_b = make_voice(2);
        voice_c = make_voice(3);
    }

    // Starts a player on a test device; pace 0 plays only when the test advances the device.
    void start(double pace, PlayerOptions options = {}) {
        device = audio::TestDevice::create(pace);
        options.open_output = device->opener();
        auto [tx, rx] = make_channel<std::optional<ReadReport>>();
        reports = std::move(rx);
        auto n =
            Narrator::start(engine, voice_a, kPreRoll, report_channel_sink(tx), std::move(options));
        ASSERT_TRUE(n) << n.error().chain();
        player.emplace(std::move(*n));
    }

    // The next value the report sink was called with.
    std::optional<ReadReport> next_report() {
        RecvStatus status;
        auto r = reports.recv_for(10s, &status);
        EXPECT_EQ(status, RecvStatus::kValue) << "the report sink was not called";
        return r ? std::move(*r) : std::nullopt;
    }
    bool no_report_for(std::chrono::milliseconds wait) {
        RecvStatus status;
        reports.recv_for(wait, &status);
        return status == RecvStatus::kTimeout;
    }

    bool started() {
        auto s = player->status();
        return s && s->started;
    }
    // Plays the test device to the end of the first unfinished buffer once the status has caught
    // up.
    void finish_buffer() { ASSERT_TRUE(device->finish_buffer()); }

    ReadJob job(int n, std::optional<std::string> meta, std::uint64_t id = 0, int from = 0) {
        ReadJob j;
        j.pieces = pieces(n, from);
        for (auto& p : *j.pieces) j.text += (j.text.empty() ? "" : " ") + p;
        j.meta = std::move(meta);
        j.id = id;
        return j;
    }

    std::shared_ptr<const Engine> engine;
    VoiceRef voice_a, voice_b, voice_c;
    std::shared_ptr<audio::TestDevice> device;
    Receiver<std::optional<ReadReport>> reports;
    std::optional<Narrator> player;
};

TEST_F(Player, SpeedIsClampedAndTakesEffectAtTheNextJob) {
    start(50);
    struct Case {
        float given, stored;
    } cases[] = {{3.0f, 2.0f}, {0.25f, 0.5f}, {1.3f, 1.3f},
                 {2.0f, 2.0f}, {0.5f, 0.5f},  {NAN, 1.0f}};
    for (auto c : cases) {
        player->set_speed(c.given);
        EXPECT_EQ(player->speed(), c.stored) << "set_speed(" << c.given << ")";
    }

    player->set_speed(1.0f);
    script(4, 0.5);
    player->speak(1, pieces(2), R"({"source":"read"})");
    ASSERT_TRUE(eventually([&] { return started(); }));
    player->set_speed(2.0f);  // the job that plays keeps its speed
    player->send({PlayerCommand::Queue{job(2, R"({"source":"read"})", 2)}});
    auto first = next_report();
    auto second = next_report();
    ASSERT_TRUE(first && second);
    EXPECT_NEAR(first->output_secs, 1.0, 0.02);
    EXPECT_NEAR(second->output_secs, 0.5, 0.06);  // the stretcher's tail adds up to a frame
}

TEST_F(Player, NoOutputDeviceIsAStartErrorAndALaterStartSucceeds) {
    device = audio::TestDevice::create(1);
    device->set_missing(true);
    PlayerOptions options;
    options.open_output = device->opener();
    auto none = Narrator::start(
        engine, voice_a, kPreRoll, [](std::optional<ReadReport>) {}, options);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no audio output device");
    EXPECT_EQ(none.error().chain(), "no audio output device: no test device");

    device->set_missing(false);
    auto later = Narrator::start(
        engine, voice_a, kPreRoll, [](std::optional<ReadReport>) {}, options);
    ASSERT_TRUE(later) << later.error().chain();
    EXPECT_EQ(device->opens(), 1);
}

TEST_F(Player, StatusFollowsThePieceBeingHeardAndTheEndGivesTheFullText) {
    start(0);
    script(3, 0.5);
    player->speak(7, pieces(3), R"({"source":"read"})");
    ASSERT_TRUE(eventually([&] { return started(); }));
    EXPECT_EQ(*player->status(), (PlayStatus{7, 0, 3, true, false}));
    EXPECT_EQ(write_json(play_status_json(player->status()), false),
              R"({"id":7,"piece":0,"pieces":3,"started":true,"paused":false})");
    // All of it is synthesised long before it is heard; the status waits for the hearing.
    ASSERT_TRUE(eventually([&] { return device->appended_samples() == 36000; }));
    EXPECT_EQ(player->status()->piece, 0u);

    std::vector<std::uint64_t> seen;
    while (true) {
        auto log = device->sinks()[0].buffers;
        auto front = std::find_if(log.begin(), log.end(),
                                  [](auto& b) { return b.heard < b.samples.size(); });
        if (front == log.end()) break;
        std::uint64_t expected = front->label;
        ASSERT_TRUE(eventually([&] {
            auto s = player->status();
            return s && s->piece == expected;
        })) << "status stuck before piece "
            << expected;
        if (seen.empty() || seen.back() != expected) seen.push_back(expected);
        finish_buffer();
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2}));

    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
    EXPECT_FALSE(report->interrupted);
    EXPECT_EQ(report->text, piece(0) + " " + piece(1) + " " + piece(2));
    EXPECT_EQ(report->meta, R"({"source":"read"})");
    EXPECT_GT(report->secs, 0.0f);
    EXPECT_NEAR(report->output_secs, 1.5, 0.001);
    EXPECT_TRUE(report->first_audio);
    EXPECT_EQ(report->underruns, 0u);
    EXPECT_FALSE(player->status());
    EXPECT_EQ(write_json(play_status_json(player->status()), false), "null");
    EXPECT_FALSE(player->is_speaking());
    EXPECT_EQ(device->heard().size(), 36000u);
    // Its end is kept for those who follow the status: the job ran to its end.
    EXPECT_EQ(player->last_end(), (JobEnd{7, true, 1}));
}

TEST_F(Player, PauseBeforeThePreRollHoldsEverythingUntilResumed) {
    start(20);
    script(2, 0.5);
    player->speak(1, pieces(2), R"({"source":"read"})");
    player->set_paused(true);
    ASSERT_TRUE(eventually([&] { return started(); }));
    EXPECT_TRUE(player->status()->paused);
    ASSERT_TRUE(eventually([&] { return device->appended_samples() == 24000; }));
    std::this_thread::sleep_for(100ms);  // 2 s of audio at this pace, were it playing
    EXPECT_TRUE(device->heard().empty());
    EXPECT_TRUE(device->sinks()[0].paused);

    player->set_paused(false);
    ASSERT_TRUE(eventually([&] { return !player->status()->paused; }));
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->completed);
    EXPECT_EQ(device->heard().size(), 24000u);
}

TEST_F(Player, AfterAPauseANewPlayStartsUnpausedAndIdleCommandsAreForgotten) {
    start(0);
    script(2, 0.5);
    player->speak(1, pieces(2), R"({"source":"read"})");
    ASSERT_TRUE(eventually([&] { return started(); }));
    player->set_paused(true);
    ASSERT_TRUE(eventually([&] { return player->status()->paused; }));

    script(1, 0.5);
    player->speak(2, pieces(1, 10), R"({"source":"read"})");
    auto replaced = next_report();
    ASSERT_TRUE(eventually([&] {
        auto s = player->status();
        return s && s->id == 2 && s->started;
    }));
    EXPECT_FALSE(player->status()->paused);
    EXPECT_FALSE(device->sinks()[1].paused);
    while (device->finish_buffer()) {
    }
    auto done = next_report();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->completed);

    // Idle: Stop and a pause change nothing, and the next job starts unpaused.
    ASSERT_TRUE(eventually([&] { return !player->is_speaking(); }));
    player->stop();
    player->set_paused(true);
    script(1, 0.3);
    player->speak(3, pieces(1), R"({"source":"read"})");
    ASSERT_TRUE(eventually([&] { return started(); }));
    EXPECT_FALSE(player->status()->paused);
    while (device->finish_buffer()) {
    }
    auto third = next_report();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->completed);
}

TEST_F(Player, QueueAppendsAndSpeakingStaysTrueBetweenJobs) {
    // Manual pacing: the first job cannot end before the second is queued, however slow the test.
    start(0);
    script(4, 0.5);
    player->speak(1, pieces(2), R"({"n":1})");
    ASSERT_TRUE(eventually([&] { return player->is_speaking(); }));
    player->send({PlayerCommand::Queue{job(2, R"({"n":2})", 2, 5)}});

    // Watch the flag from the first job through the change to the second.
    std::atomic<bool> dropped = false;
    std::thread watcher([&] {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (!player->is_speaking()) dropped = true;
            auto s = player->status();
            if (s && s->id == 2) return;
            std::this_thread::sleep_for(100us);
        }
    });
    // Hears the first job to its end, until the second one plays.
    ASSERT_TRUE(eventually([&] {
        device->finish_buffer();
        auto s = player->status();
        return s && s->id == 2;
    }));
    auto first = next_report();
    watcher.join();
    ASSERT_TRUE(eventually([&] {
        device->finish_buffer();
        return !player->is_speaking();
    }));
    auto second = next_report();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->meta, R"({"n":1})");
    EXPECT_EQ(second->meta, R"({"n":2})");
    EXPECT_TRUE(first->completed && second->completed);
    EXPECT_EQ(second->text, piece(5) + " " + piece(6));
    EXPECT_FALSE(dropped) << "is_speaking went false between the queued jobs";
    ASSERT_TRUE(eventually([&] { return !player->is_speaking(); }));
    auto sinks = device->sinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_FALSE(sinks[0].stopped);
    for (auto& s : sinks)
        for (auto& b : s.buffers) EXPECT_EQ(b.heard, b.samples.size());
}

TEST_F(Player, PlayReplacesWhatPlaysAndDiscardsTheQueue) {
    start(0);
    script(3, 0.5);
    player->speak(1, pieces(3), R"({"n":1})");
    ASSERT_TRUE(eventually([&] { return started(); }));
    player->send({PlayerCommand::Queue{job(1, R"({"n":"queued"})", 9, 20)}});
    ASSERT_TRUE(eventually([&] { return device->appended_samples() == 36000; }));
    device->advance(100);

    script(1, 0.3);
    player->speak(2, pieces(1, 10), R"({"n":2})");
    auto cut = next_report();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->meta, R"({"n":1})");
    EXPECT_FALSE(cut->completed);
    EXPECT_TRUE(cut->interrupted);
    EXPECT_EQ(cut->text, piece(0));
    EXPECT_TRUE(device->sinks()[0].stopped);

    ASSERT_TRUE(eventually([&] {
        auto s = player->status();
        return s && s->id == 2 && s->started;
    }));
    while (device->finish_buffer()) {
    }
    auto replacement = next_report();
    ASSERT_TRUE(replacement);
    EXPECT_EQ(replacement->meta, R"({"n":2})");
    EXPECT_TRUE(no_report_for(300ms)) << "the queued job ran";
    EXPECT_EQ(device->sinks().size(), 2u);
}

TEST_F(Player, StopInTheThirdPieceReportsThePiecesHeardAndDropsTheQueue) {
    start(0);
    script(4, 0.5);
    player->speak(1, pieces(4), R"({"source":"read"})");
    player->send({PlayerCommand::Queue{job(1, R"({"n":"q1"})", 0, 10)}});
    player->send({PlayerCommand::Queue{job(1, R"({"n":"q2"})", 0, 11)}});
    ASSERT_TRUE(eventually([&] { return started(); }));
    ASSERT_TRUE(eventually([&] { return device->appended_samples() == 48000; }));
    // One buffer at a time, each seen heard before the next: a busy player thread must not
    // find two finished at once.
    for (std::size_t heard = player->status()->piece; heard < 2; ++heard) {
        finish_buffer();
        ASSERT_TRUE(eventually([&] { return player->status()->piece > heard; }));
    }
    ASSERT_EQ(player->status()->piece, 2u);
    player->stop();
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->text, piece(0) + " " + piece(1) + " " + piece(2));
    EXPECT_FALSE(report->completed);
    EXPECT_TRUE(report->interrupted);
    ASSERT_TRUE(eventually([&] { return !player->is_speaking(); }));
    EXPECT_FALSE(player->status());
    EXPECT_EQ(player->last_end(), (JobEnd{1, false, 1}));
    EXPECT_TRUE(no_report_for(300ms)) << "a queued job ran after Stop";
    EXPECT_EQ(device->sinks().size(), 1u);
}

TEST_F(Player, ShutdownEndsTheJobAsInterruptedAndSkipsTheQueue) {
    start(0);
    script(3, 0.5);
    player->speak(1, pieces(3), R"({"source":"read"})");
    player->send({PlayerCommand::Queue{job(1, R"({"n":"q"})", 0, 10)}});
    ASSERT_TRUE(eventually([&] { return started(); }));
    device->advance(100);
    std::this_thread::sleep_for(50ms);
    player.reset();  // sends Shutdown and waits for the worker
    auto report = next_report();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->interrupted);
    EXPECT_FALSE(report->completed);
    EXPECT_EQ(device->sinks().size(), 1u);
    RecvStatus status;
    reports.recv_for(50ms, &status);
    EXPECT_EQ(status, RecvStatus::kClosed) << "the worker ended and let go of the report sink";
}

TEST_F(Player, SendsReportWhetherTheWorkerTookThem) {
    start(50);
    EXPECT_TRUE(player->stop());
    EXPECT_TRUE(player->set_paused(false));
    EXPECT_TRUE(player->send({PlayerCommand::Shutdown{}}));
    // Once the worker has ended, nothing is delivered any more.
    ASSERT_TRUE(eventually([&] { return !player->stop(); }));
    EXPECT_FALSE(player->speak(1, pieces(1), std::nullopt));
    EXPECT_FALSE(player->speak_cast(2, {{piece(0), voice_b}}, std::nullopt));
    EXPECT_FALSE(player->stop());
    EXPECT_FALSE(player->set_paused(true));
    EXPECT_FALSE(player->send({PlayerCommand::Queue{job(1, std::nullopt)}}));
    player.reset();  // the handle of an ended worker goes quietly
}

TEST_F(Player, JobsWithoutMetaOrCutBeforeTheirAudioGiveAnEmptyReport) {
    start(50);
    script(1, 0.3);
    player->speak(1, pieces(1), std::nullopt);
    auto r = reports.recv_for(10s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a job without meta reports nothing";
    EXPECT_EQ(player->last_end(), (JobEnd{1, true, 1}));

    // Play then Stop at once: the worker sees Stop on the first turn, before any audio.
    script(2, 0.5);
    player->speak(2, pieces(2), R"({"source":"read"})");
    player->stop();
    r = reports.recv_for(10s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(player->last_end(), (JobEnd{2, false, 2}));

    // Nothing to synthesise at all: the job ends unstarted.
    ReadJob empty;
    empty.pieces.emplace();
    empty.meta = R"({"source":"read"})";
    player->send({PlayerCommand::Play{empty}});
    r = reports.recv_for(10s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST_F(Player, AFailedPieceSilencesTheJobSkipsTheReportAndTheQueueGoesOn) {
    start(50);
    std::vector<qt_fake_chunk> take(2, qt_fake_chunk{2400, 0.1f});
    qt_fake_push_take(take.data(), 2, QT_OK, nullptr);
    qt_fake_push_take(take.data(), 1, QT_ERR_SYNTHESIS, "the talker tripped");
    script(1, 0.3);
    ::testing::internal::CaptureStderr();
    player->speak(1, pieces(3), R"({"n":"failed"})");
    player->send({PlayerCommand::Queue{job(1, R"({"n":"next"})", 2, 10)}});
    auto r = next_report();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->meta, R"({"n":"next"})") << "the failed job must not call the report sink";
    EXPECT_EQ(player->last_end(), (JobEnd{2, true, 2}));
    EXPECT_EQ(err, "narrator: synthesis failed (-3): the talker tripped\n");
    auto sinks = device->sinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_TRUE(sinks[0].stopped);
    for (auto& b : sinks[0].buffers)
        EXPECT_EQ(b.label, 0u) << "audio of the failed piece was played";
}

TEST_F(Player, PiecesUseTheirOwnVoicesThenTheJobVoice) {
    start(50);
    script(2, 0.3);
    player->speak_cast(1, {{piece(0), voice_b}, {piece(1), voice_c}}, std::nullopt);
    ASSERT_TRUE(reports.recv_for(10s));
    ASSERT_EQ(qt_fake_synth_count(), 2);
    EXPECT_EQ(voice_of_call(0), 2);
    EXPECT_EQ(voice_of_call(1), 3);

    // A list of voices shorter than the pieces: the rest are spoken in the job voice.
    script(3, 0.3);
    ReadJob j = job(3, std::nullopt);
    j.voices = std::vector<VoiceRef>{voice_c};
    j.voice = voice_b;
    player->send({PlayerCommand::Play{j}});
    ASSERT_TRUE(reports.recv_for(10s));
    ASSERT_EQ(qt_fake_synth_count(), 5);
    EXPECT_EQ(voice_of_call(2), 3);
    EXPECT_EQ(voice_of_call(3), 2);
    EXPECT_EQ(voice_of_call(4), 2);
}

TEST_F(Player, ANewDefaultVoiceWaitsForTheNextJob) {
    start(0, PlayerOptions{.look_ahead = std::chrono::duration<double>(2.0)});
    script(8, 1.0);
    player->speak(1, pieces(8), std::nullopt);  // the bound holds back its later pieces
    ASSERT_TRUE(eventually([&] { return started(); }));
    player->set_voice(voice_b);
    ASSERT_TRUE(eventually([&] {
        if (!player->is_speaking()) return true;
        device->finish_buffer();
        return false;
    }));
    ASSERT_TRUE(reports.recv_for(10s));
    ASSERT_EQ(qt_fake_synth_count(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(voice_of_call(i), 1) << "piece " << i;

    script(1, 0.3);
    player->speak(2, pieces(1), std::nullopt);
    ASSERT_TRUE(eventually([&] {
        device->finish_buffer();
        return qt_fake_synth_count() == 9 && !player->is_speaking();
    }));
    EXPECT_EQ(voice_of_call(8), 2);
}

// Seconds of audio the device has been given.
double appended_seconds(const audio::TestDevice& d) {
    return static_cast<double>(d.appended_samples()) / 24000.0;
}

// Waits until the device's intake has not changed for `quiet`.
double settled_seconds(const audio::TestDevice& d, std::chrono::milliseconds quiet = 300ms) {
    double last = -1;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet) {
        double now = appended_seconds(d);
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(10ms);
    }
    return last;
}

TEST_F(Player, SynthesisWaitsWhileAbout30SecondsAreQueuedAheadOfWhatIsHeard) {
    start(0);  // nothing is heard until the test plays it
    script(60, 1.0);
    player->speak(1, pieces(60), std::nullopt);
    ASSERT_TRUE(eventually([&] { return started(); }));
    // Waits for the intake to reach its bound first: on a busy machine synthesis can pause for
    // longer than the settling time on its way there.
    EXPECT_TRUE(eventually([&] { return appended_seconds(*device) >= 29.0; }, 60s));
    double ahead = settled_seconds(*device, 1s);
    EXPECT_GE(ahead, 29.0);
    EXPECT_LE(ahead, 31.5);
    EXPECT_LT(qt_fake_synth_count(), 33);

    // Hearing 10 s lets synthesis run 10 s further, and no more.
    device->advance(240000);
    EXPECT_TRUE(eventually([&] { return appended_seconds(*device) >= ahead + 8.5; }, 60s));
    double later = settled_seconds(*device, 1s);
    EXPECT_NEAR(later - ahead, 10.0, 1.5);

    // Stop ends the job at once although synthesis is waiting for room.
    player->stop();
    ASSERT_TRUE(eventually([&] { return !player->is_speaking(); }));
    EXPECT_LT(qt_fake_synth_count(), 60);
}

}  // namespace
}  // namespace quenlo
