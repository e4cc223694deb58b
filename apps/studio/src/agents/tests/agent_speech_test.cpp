// The agent speech policy on an injected clock and foreground process, and the speech routes
// through a real HTTP client.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "platform/net/testing/raw_client.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

AgentPolicyEnv at(std::uint32_t minute, std::uint32_t front = 0) {
    return {[minute] { return minute; }, [front] { return front; }};
}

// The speaker-embedding tag of the first library call that said `text`, once one has.
std::optional<float> voice_of(std::string_view text) {
    for (int tries = 0; tries < 1500; ++tries) {
        for (int i = 0; i < qt_fake_synth_count(); ++i) {
            const qt_fake_synth_record* r = qt_fake_synth_at(i);
            if (r && r->text && r->text == text && r->embedding) return r->embedding[0];
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

TEST(ClockTime, ReadsHoursAndMinutes) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {"22:00", 1320}, {" 7:05 ", 425}, {"7:5", 425},   {"+7:00", 420}, {"0:00", 0},
        {"23:59", 1439}, {"24:00", {}},   {"7:60", {}},   {"7", {}},      {"7:00:00", {}},
        {"-1:00", {}},   {"7: 00", {}},   {"", {}},       {":30", {}},    {"4294967296:00", {}},
        {"+:00", {}},    {"++7:00", {}},  {"7:+05", 425},
    };
    for (const auto& [text, minute] : cases) EXPECT_EQ(parse_clock_time(text), minute) << text;
}

// Every style and its word both ways; any other word, however close, is plain.
TEST(AgentStyles, WordsAndTheSpeakBody) {
    const std::pair<AgentStyle, std::string_view> words[] = {
        {AgentStyle::reply, "reply"}, {AgentStyle::alert, "alert"}, {AgentStyle::plain, "plain"}};
    for (const auto& [style, word] : words) {
        EXPECT_EQ(kAgentStyleWords.word(style), word);
        EXPECT_EQ(agent_style_named(word), style) << word;
    }
    EXPECT_EQ(std::size(kAgentStyleWords.rows), std::size(words));
    for (std::string_view word : {"Reply", "alert ", "", "quiet"})
        EXPECT_EQ(agent_style_named(word), AgentStyle::plain) << word;

    const std::pair<std::string_view, AgentStyle> bodies[] = {
        {R"({"text":"a","style":"alert"})", AgentStyle::alert},
        {R"({"text":"a","style":"Alert"})", AgentStyle::plain},
        {R"({"text":"a"})", AgentStyle::plain},
    };
    for (const auto& [text, style] : bodies) {
        auto body = read_speak_body_json(text);
        ASSERT_TRUE(body) << text << ": " << body.error().chain();
        EXPECT_EQ(body->style, style) << text;
    }
}

class PolicyTest : public ServiceTest {};

// The policy asks for the window in front after it has read the settings: a change made then is
// for the next speech, and none of it reaches the one being decided.
TEST_F(PolicyTest, OneCopyOfTheSettingsDecidesTheWholeSpeech) {
    const VoiceMeta a = make_voice("A", 0.25f);
    const VoiceMeta b = make_voice("B", 0.75f);
    set_active(a.id);
    {
        auto s = state().settings.lock();
        s->quiet_when_watching = true;
        s->agent_reply = AgentReply::full;
    }
    AgentPolicyEnv env = at(0);
    env.foreground_pid = [&] {
        auto s = state().settings.lock();
        s->active_voice = b.id;
        s->pronunciations = {{"One", "Eleven"}};
        s->agent_reply = AgentReply::off;
        return 0u;
    };
    script_takes(1, 4800);
    ASSERT_EQ(
        speak_for_agent(state(), "One.", AgentStyle::reply, "Codex", {}, app().translate, env),
        true);
    auto report = app_.reports().recv_for(10s);
    ASSERT_TRUE(report && *report);
    EXPECT_NE((*report)->meta.find(R"("voice_id":")" + a.id + '"'), std::string::npos)
        << (*report)->meta;
    EXPECT_EQ(spoken_texts().back(), "One.");
    EXPECT_EQ(call_voices().back(), 0.25f);
    // The next speech goes by the change.
    EXPECT_EQ(
        speak_for_agent(state(), "One.", AgentStyle::reply, "Codex", {}, app().translate, env),
        false);
}

TEST_F(PolicyTest, WhenRepliesAndAlertsAreSpoken) {
    set_active(make_voice("Anna").id);
    struct Case {
        std::string style, reply;
        bool alerts, quiet;
        std::string from, to;
        std::uint32_t now;
        bool watching;
        std::uint32_t front;
        std::vector<std::uint32_t> pids;
        std::string text;
        bool spoken;
    };
    const std::string t = "Done with the task.";
    const Case cases[] = {
        {"reply", "short", true, true, "22:00", "07:00", 23 * 60 + 30, false, 0, {}, t, false},
        {"reply", "short", true, true, "22:00", "07:00", 6 * 60 + 59, false, 0, {}, t, false},
        {"reply", "short", true, true, "22:00", "07:00", 7 * 60, false, 0, {}, t, true},
        {"reply", "short", true, true, "22:00", "07:00", 21 * 60 + 59, false, 0, {}, t, true},
        {"reply", "short", true, true, "22:00", "07:00", 22 * 60, false, 0, {}, t, false},
        {"alert", "short", true, true, "9:00", "17:00", 12 * 60, false, 0, {}, t, false},
        {"alert", "short", true, true, "9:00", "17:00", 17 * 60, false, 0, {}, t, true},
        {"reply", "short", true, true, "8:00", "8:00", 8 * 60, false, 0, {}, t, true},
        {"reply", "short", true, true, "25:00", "07:00", 23 * 60, false, 0, {}, t, true},
        {"plain", "off", false, true, "0:00", "23:59", 12 * 60, true, 7, {7}, t, true},
        {"", "off", false, true, "0:00", "23:59", 12 * 60, true, 7, {7}, t, true},
        {"reply", "short", true, false, "", "", 0, true, 42, {7, 42}, t, false},
        {"alert", "short", true, false, "", "", 0, true, 42, {7, 42}, t, false},
        {"reply", "short", true, false, "", "", 0, true, 42, {}, t, true},
        {"reply", "short", true, false, "", "", 0, true, 0, {0}, t, true},
        {"reply", "short", true, false, "", "", 0, false, 42, {42}, t, true},
        {"reply", "off", true, false, "", "", 0, false, 0, {}, t, false},
        {"alert", "off", true, false, "", "", 0, false, 0, {}, t, true},
        {"alert", "full", false, false, "", "", 0, false, 0, {}, t, false},
        {"Reply", "off", false, false, "", "", 0, false, 0, {}, t, true},
        {"reply", "full", true, false, "", "", 0, false, 0, {}, "```\nint x;\n```", false},
        {"plain", "full", true, false, "", "", 0, false, 0, {}, "   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style + " " + c.reply + " at " + std::to_string(c.now));
        {
            auto s = state().settings.lock();
            s->agent_reply = StoredAgentReply::from_word(c.reply);
            s->agent_alerts = c.alerts;
            s->quiet_hours = c.quiet;
            s->quiet_from = c.from;
            s->quiet_to = c.to;
            s->quiet_when_watching = c.watching;
        }
        auto out = speak_for_agent(state(), c.text, agent_style_named(c.style), "Codex", c.pids,
                                   app().translate, at(c.now, c.front));
        ASSERT_TRUE(out) << out.error().chain();
        EXPECT_EQ(*out, c.spoken);
    }
}

TEST_F(PolicyTest, TheSourcesVoiceIsMatchedExactly) {
    const VoiceMeta a = make_voice("A", 0.25f);
    const VoiceMeta b = make_voice("B", 0.75f);
    set_active(a.id);
    state().settings.lock()->agent_voices = {{"Codex", b.id}};
    ASSERT_EQ(
        speak_for_agent(state(), "One.", AgentStyle::plain, "Codex", {}, app().translate, at(0)),
        true);
    EXPECT_EQ(voice_of("One."), 0.75f);
    ASSERT_EQ(
        speak_for_agent(state(), "Two.", AgentStyle::plain, "codex", {}, app().translate, at(0)),
        true);
    EXPECT_EQ(voice_of("Two."), 0.25f);
    // The agent voice deleted: the active voice speaks.
    state().settings.lock()->agent_voices = {{"Codex", "v1-gone"}};
    ASSERT_EQ(
        speak_for_agent(state(), "Three.", AgentStyle::plain, "Codex", {}, app().translate, at(0)),
        true);
    EXPECT_EQ(voice_of("Three."), 0.25f);
    // No active voice either.
    state().settings.lock()->active_voice.reset();
    EXPECT_EQ(
        speak_for_agent(state(), "Four.", AgentStyle::plain, "Codex", {}, app().translate, at(0)),
        std::unexpected(Error("Set up a voice first.")));
}

TEST_F(PolicyTest, HistoryMetaLabelsTheSource) {
    const VoiceMeta anna = make_voice("Anna");
    set_active(anna.id);
    const std::pair<std::string, std::string> cases[] = {
        {"", "AI agent"}, {"MCP", "AI agent"}, {"command line", "a script"}, {"Cursor", "Cursor"}};
    for (const auto& [source, label] : cases) {
        script_takes(1, 4800);
        ASSERT_EQ(speak_for_agent(state(), "Build **passed**.", AgentStyle::plain, source, {},
                                  app().translate, at(0)),
                  true);
        auto report = app_.reports().recv_for(10s);
        ASSERT_TRUE(report && *report) << source;
        EXPECT_EQ((*report)->meta, R"({"label":")" + label + R"(","voice":"Anna","voice_id":")" +
                                       anna.id + R"(","text":"Build passed."})");
    }
    // The test sentence carries no meta, so the history writer makes no entry of it.
    script_takes(1, 4800);
    ASSERT_EQ(
        speak_for_agent(state(), "Hi!", AgentStyle::plain, "test", {}, app().translate, at(0)),
        true);
    // The player ends every job with a report, empty for a job without meta.
    auto report = app_.reports().recv_for(10s);
    ASSERT_TRUE(report) << "test";
    EXPECT_FALSE(report->has_value()) << (*report)->meta;
    EXPECT_EQ(spoken_texts().back(), "Hi!");
}

// Replies are cut to 280 characters of whole sentences with "short" and to 2500 otherwise, as
// are alerts and plain speech, then told that the rest is on screen.
TEST_F(PolicyTest, LongTextsAreCutToTheReplyLimit) {
    set_active(make_voice("Anna").id);
    // Sentences of these lengths: with their blanks the first three make exactly 280 characters
    // and the first twenty-six exactly 2500; each limit's next sentence (20) would go over it.
    const std::vector<std::size_t> lengths = [] {
        std::vector<std::size_t> v = {99, 99, 80, 20};
        v.insert(v.end(), 21, 99);
        v.insert(v.end(), {98, 20, 99, 99, 99, 99, 99});
        return v;
    }();
    std::vector<std::string> sentences;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string s = fmt::format(
            "Step {:02} of the build went well and every test that ran in it passed without any "
            "warning at all today",
            i + 1);
        s.resize(lengths[i] - 1);
        if (s.back() == ' ') s.back() = 'a';
        sentences.push_back(s + ".");
    }
    std::string text;
    for (const std::string& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
    auto first = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += sentences[i] + " ";
        return out + "The rest is on screen.";
    };
    struct Case {
        std::string style, reply;
        std::size_t sentences;
    };
    const Case cases[] = {
        {"reply", "short", 3},  {"reply", "full", 26},  {"reply", "long", 26},
        {"alert", "short", 26}, {"plain", "short", 26}, {"", "short", 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style + " " + c.reply);
        state().settings.lock()->agent_reply = StoredAgentReply::from_word(c.reply);
        script_takes(30, 240);
        ASSERT_EQ(speak_for_agent(state(), text, agent_style_named(c.style), "Codex", {},
                                  app().translate, at(0)),
                  true);
        auto report = app_.reports().recv_for(20s);
        ASSERT_TRUE(report && *report);
        auto meta = parse_json((*report)->meta);
        ASSERT_TRUE(meta) << (*report)->meta;
        EXPECT_EQ((*meta)["text"], first(c.sentences));
    }
    // A text of exactly the limit is said whole.
    state().settings.lock()->agent_reply = AgentReply::brief;
    const std::string whole = sentences[0] + " " + sentences[1] + " " + sentences[2];
    ASSERT_EQ(whole.size(), 280u);
    script_takes(3, 240);
    ASSERT_EQ(
        speak_for_agent(state(), whole, AgentStyle::reply, "Codex", {}, app().translate, at(0)),
        true);
    auto report = app_.reports().recv_for(20s);
    ASSERT_TRUE(report && *report);
    EXPECT_EQ(parse_json((*report)->meta).value()["text"], whole);
}

TEST_F(PolicyTest, APlayerWhoseThreadIsGoneIsReplacedOnce) {
    set_active(make_voice("Anna").id);
    ASSERT_EQ(
        speak_for_agent(state(), "One.", AgentStyle::plain, "test", {}, app().translate, at(0)),
        true);
    // Shutdown ends the player's thread; its handle stays in place.
    (*state().player.lock())->send(PlayerCommand{PlayerCommand::Shutdown{}});
    for (int i = 0; i < 1000; ++i) {
        if (!(*state().player.lock())->send(PlayerCommand{PlayerCommand::Stop{}})) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(
        speak_for_agent(state(), "Two.", AgentStyle::plain, "test", {}, app().translate, at(0)),
        true);
    EXPECT_TRUE(voice_of("Two."));
}

TEST_F(PolicyTest, SpeakWhileTheEngineLoadsIsQueuedAndSpokenOnceReady) {
    set_active(make_voice("Anna").id);
    state().settings.lock()->agents_enabled = true;
    start();
    state().engine_state.replace(EngineLoading{});
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = call("POST", "/v1/speak", R"({"text":"Queued words.","style":"reply"})");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(a.body, R"({"spoken":true,"queued":true})");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(qt_fake_synth_count(), 0);
    state().engine_state.replace(EngineReady{fake_engine()});
    EXPECT_TRUE(voice_of("Queued words."));
}

class SpeechRouteTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        state().settings.lock()->agents_enabled = true;
        start();
    }
};

TEST_F(SpeechRouteTest, WavIsReadByFfprobeAndPcmIsTheExactSamples) {
    const VoiceMeta anna = make_voice("Anna");
    set_active(anna.id);
    script_takes(1, 4800);
    Answer wav = call("POST", "/v1/audio/speech",
                      R"({"input":"Hello there.","voice":"anna","response_format":"wav"})");
    ASSERT_EQ(wav.status, 200) << wav.body;
    // The three headers of the program, in this order.
    std::vector<std::string> names;
    for (const auto& [k, v] : wav.headers) names.push_back(k);
    auto ct = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_LE(ct + 3, names.end());
    EXPECT_EQ(
        std::vector<std::string>(ct, ct + 3),
        (std::vector<std::string>{"Content-Type", "X-AI-Generated", "X-Digital-Source-Type"}));
    EXPECT_EQ(wav.header("Content-Type"), "audio/wav");
    EXPECT_EQ(wav.header("X-AI-Generated"), "true");
    EXPECT_EQ(wav.header("X-Digital-Source-Type"), kDigitalSourceType);
    const auto file = data() / "speech.wav";
    std::ofstream(file, std::ios::binary) << wav.body;
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=sample_rate,channels -of default=nw=1 '" +
                  file.string() + "'"),
              "sample_rate=24000\nchannels=1\n");

    script_takes(1, 4800);
    Answer pcm =
        call("POST", "/v1/audio/speech", R"({"input":"Hello there.","response_format":"pcm"})");
    ASSERT_EQ(pcm.status, 200);
    EXPECT_EQ(pcm.header("Content-Type"), "audio/pcm");
    script_takes(1, 4800);
    auto voice = voice_for_id(state(), anna.id, app().translate);
    std::atomic<bool> never{false};
    auto samples =
        synthesize_text(state(), "Hello there.", *voice, false, never, {}, app().translate);
    ASSERT_TRUE(samples && *samples);
    EXPECT_EQ(pcm.body, pcm16_bytes(**samples));
    EXPECT_EQ(pcm.body.size(), (*samples)->size() * 2);

    script_takes(1, 2400);
    Answer mp3 = call("POST", "/v1/audio/speech", R"({"input":"Hi.","response_format":null})");
    EXPECT_EQ(mp3.header("Content-Type"), "audio/mpeg");
}

// The route makes its file as the speech is finished: every format's bytes are those of the
// format's export of the whole synthesised buffer, over several pieces and at reading speeds that
// stretch the speech.
TEST_F(SpeechRouteTest, EachFormatIsTheExportOfTheWholeSpeech) {
    const VoiceMeta anna = make_voice("Anna");
    set_active(anna.id);
    auto voice = voice_for_id(state(), anna.id, app().translate);
    ASSERT_TRUE(voice);
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += fmt::format(
            "Sentence {} goes on for a while so that it fills a piece of its own, "
            "with words and more words and yet more words until full. ",
            i + 1);
    using Export = std::function<Result<std::string>(std::span<const float>)>;
    const std::pair<std::string, Export> formats[] = {
        {"wav", [](std::span<const float> s) { return export_wav(s, 24'000); }},
        {"mp3", [](std::span<const float> s) { return export_mp3(s); }},
        {"aac", [](std::span<const float> s) { return export_m4a(s, {}); }},
        {"pcm", [](std::span<const float> s) -> Result<std::string> { return pcm16_bytes(s); }},
    };
    for (float speed : {1.0f, 1.25f}) {
        state().settings.lock()->speed = speed;
        for (const auto& [format, make] : formats) {
            SCOPED_TRACE(format + fmt::format(" at speed {}", speed));
            script_takes(3, 30'011);
            const Answer answer =
                call("POST", "/v1/audio/speech",
                     R"({"input":")" + text + R"(","response_format":")" + format + R"("})");
            ASSERT_EQ(answer.status, 200) << answer.body;
            script_takes(3, 30'011);
            std::atomic<bool> never{false};
            auto samples =
                synthesize_text(state(), text, *voice, false, never, {}, app().translate);
            ASSERT_TRUE(samples && *samples);
            auto file = make(**samples);
            ASSERT_TRUE(file) << file.error().chain();
            EXPECT_EQ(answer.body.size(), file->size());
            EXPECT_TRUE(answer.body == *file);
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The memory this process holds, in bytes: its resident size, which also counts the freed memory
// the C heap keeps instead of giving back (the service trims the heap once idle). A sanitizer's
// allocator keeps freed blocks on purpose (ASan holds up to 256 MB of them back, to catch late
// uses) and ignores malloc_trim, so there the resident size tells nothing of what the code
// holds, and the bytes of the blocks in use, as that allocator counts them, stand for it.
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// A burst of keyed speech requests whose clients never read the answer and then go, as agents
// killed mid-request: /health is answered all along, a request whose client has gone stops its
// synthesis (or never starts it), and the memory comes back. (Before, all 200 were synthesised
// in full on the serving threads, and /health waited behind them.)
TEST_F(SpeechRouteTest, SpeechForClientsThatHaveGoneStopsAndHoldsNothing) {
    using testing_net::RawClient;
    const VoiceMeta anna = make_voice("Anna");
    set_active(anna.id);
    std::string text;
    for (int i = 0; i < 60; ++i) text += fmt::format("This is sentence number {}. ", i + 1);
    const std::string body = R"({"input":")" + text + R"(","response_format":"pcm"})";
    constexpr int kClients = 200;
    script_takes(60, 12'000);
    ASSERT_EQ(call("POST", "/v1/audio/speech", body).status, 200);  // warm, and the text's pieces
    const int calls_before = qt_fake_synth_count();
    const int pieces = calls_before;
    ASSERT_GE(pieces, 4);
    const std::size_t memory_before = held_bytes();
    script_takes(kClients * pieces, 12'000);

    const std::string request =
        "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
        "\r\nAuthorization: Bearer " + kTestKey +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>(port()));
        clients.back()->send(request);
    }
    // Generous bounds for a busy machine.
    auto health_is_quick = [&](std::string_view when) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call("GET", "/health").status, 200) << when;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << when;
    };
    for (int i = 0; i < 3; ++i) {
        health_is_quick("while held");
        std::this_thread::sleep_for(100ms);
    }
    for (auto& c : clients) c->abort();
    clients.clear();
    health_is_quick("after");
    // The engine falls quiet long before every text would have been spoken.
    int calls = qt_fake_synth_count();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = qt_fake_synth_count();
        if (now == calls) break;
        calls = now;
    }
    EXPECT_LT(calls - calls_before, kClients * pieces / 4);
    EXPECT_LT(held_bytes(), memory_before + (96u << 20));
    // The service still speaks for a client that stays, once it has let go of the gone ones'
    // places (a slow build notices them late and answers "busy" until then).
    int status = 0;
    for (int i = 0; i < 600 && (status = call("POST", "/v1/audio/speech", body).status) == 503; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status, 200);
}

// A burst of long syntheses whose clients stay and read their answers: while the service is busy,
// or idle for less than its delay, the C heap keeps what the texts freed (nothing is given back
// after each request); once it has been idle for the delay, the resident size falls. The delay is
// an hour until the burst is measured, then short.
TEST_F(SpeechRouteTest, ResidentMemoryFallsOnceTheServiceIsIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator gives nothing back on a trim";
#endif
    // What a trim gives back at the least: the free pages the texts left in the heaps.
    constexpr std::size_t kFall = std::size_t{1} << 20;
    set_agent_heap_idle_delay(std::chrono::hours(1));
    const VoiceMeta anna = make_voice("Anna");
    set_active(anna.id);
    std::string text;
    for (int i = 0; i < 60; ++i) text += fmt::format("This is sentence number {}. ", i + 1);
    const std::string body = R"({"input":")" + text + R"(","response_format":"pcm"})";
    script_takes(60, 12'000);
    ASSERT_EQ(call("POST", "/v1/audio/speech", body).status, 200);
    const int pieces = qt_fake_synth_count();
    constexpr int kClients = 12;
    script_takes(kClients * pieces, 12'000);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            for (int tries = 0; tries < 600; ++tries) {
                const Answer a = call("POST", "/v1/audio/speech", body);
                if (a.status == 200) {
                    answered += a.body.size() >= std::size_t(pieces) * 12'000 * 2;
                    return;
                }
                ASSERT_EQ(a.status, 503) << a.body;  // busy: the client tries again
                std::this_thread::sleep_for(100ms);
            }
        });
    for (auto& c : clients) c.join();
    ASSERT_EQ(answered.load(), kClients);
    const std::size_t busy = held_bytes();

    set_agent_heap_idle_delay(100ms);
    std::size_t now = held_bytes();
    for (int i = 0; i < 600 && now + kFall > busy; ++i) {
        std::this_thread::sleep_for(100ms);
        now = held_bytes();
    }
    set_agent_heap_idle_delay(1s);
    EXPECT_LE(now + kFall, busy) << "resident " << (busy >> 20) << " MiB after the burst, "
                                 << (now >> 20) << " MiB once idle";
}

TEST_F(SpeechRouteTest, LengthAndFormatRefusals) {
    // No voice at all: the voice is the first complaint, whatever the format.
    Answer none = call("POST", "/v1/audio/speech", R"({"input":"Hi.","response_format":"MP3"})");
    EXPECT_EQ(none.body, R"({"error":{"message":"Set up a voice first."}})");
    EXPECT_EQ(qt_fake_synth_count(), 0);

    set_active(make_voice("Anna").id);
    script_takes(1, 2400);
    Answer upper = call("POST", "/v1/audio/speech", R"({"input":"Hi.","response_format":"MP3"})");
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(upper.body,
              R"({"error":{"message":"Unsupported format MP3; use mp3, aac, wav or pcm."}})");
    EXPECT_GT(qt_fake_synth_count(), 0);  // refused only after the synthesis

    std::string e_acute;
    for (int i = 0; i < 20'000; ++i) e_acute += "\xc3\xa9";
    const std::string too_long =
        R"({"error":{"message":"Input too long (max 20,000 characters)."}})";
    // Exactly 20,000 characters (40,000 bytes) pass the length check and are synthesised: the
    // answer is the format's refusal, which comes only after the synthesis.
    const int calls_before = qt_fake_synth_count();
    EXPECT_EQ(
        call("POST", "/v1/audio/speech", R"({"input":")" + e_acute + R"(","response_format":"x"})")
            .body,
        R"({"error":{"message":"Unsupported format x; use mp3, aac, wav or pcm."}})");
    EXPECT_GT(qt_fake_synth_count(), calls_before);
    EXPECT_EQ(call("POST", "/v1/audio/speech", R"({"input":")" + e_acute + R"(é"})").body,
              too_long);
}

TEST(RequestBodies, SpeakAndSpeechBodiesReadStrictly) {
    auto speak =
        read_speak_body_json(R"({"x":0,"pids":[1,2],"style":"y","source":"s","text":"a"})");
    ASSERT_TRUE(speak) << speak.error().chain();
    EXPECT_EQ(speak->text, "a");
    EXPECT_EQ(speak->source, "s");
    EXPECT_EQ(speak->style, AgentStyle::plain);  // "y" names no style
    EXPECT_EQ(speak->pids, (std::vector<std::uint32_t>{1, 2}));
    auto speech = read_openai_speech_json(R"({"input":"i","voice":"v","response_format":null})");
    ASSERT_TRUE(speech) << speech.error().chain();
    EXPECT_EQ(speech->input, "i");
    EXPECT_EQ(speech->voice, "v");
    EXPECT_FALSE(speech->response_format);
    EXPECT_EQ(read_openai_speech_json(R"({"input":"i","response_format":"wav"})")->response_format,
              "wav");

    struct Case {
        const char* text;
        const char* error;
    };
    const Case speaks[] = {
        {R"(["a"])", "not an object"},
        {"{}", "missing field `text`"},
        {R"({"text":1})", "invalid type for `text`: number, expected a string"},
        {R"({"text":"a","style":1})", "invalid type for `style`: number, expected a string"},
        {R"({"text":"a","source":null})", "invalid type for `source`: null, expected a string"},
        {R"({"text":"a","pids":1})", "`pids` is not a list"},
        {R"({"text":"a","pids":[-1]})",
         "invalid value for `pids`: -1, expected an unsigned integer"},
        {R"({"text":"a","pids":[4294967296]})",
         "invalid value for `pids`: 4294967296, expected a 32-bit unsigned integer"},
        {R"({"text":"a","text":"b"})", "duplicate field `text`"},
        {R"({"pids":1,"text":2})", "invalid type for `text`: number, expected a string"},
    };
    for (const auto& c : speaks) {
        auto r = read_speak_body_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
    const Case speeches[] = {
        {"[]", "not an object"},
        {R"({"voice":"v"})", "missing field `input`"},
        {R"({"input":null})", "invalid type for `input`: null, expected a string"},
        {R"({"input":"i","voice":null})", "invalid type for `voice`: null, expected a string"},
        {R"({"input":"i","response_format":5})",
         "invalid type for `response_format`: number, expected a string"},
    };
    for (const auto& c : speeches) {
        auto r = read_openai_speech_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace quenlo
