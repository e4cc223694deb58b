// The speech route of the local service through raw clients: clients that shut their sending
// side, clients that go while their speech waits or is made, each service's own places and
// counts, and texts the speech library cannot take. The scripted library waits before each chunk
// it plays, so a synthesis lasts long enough to be seen from outside.
#include <poll.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "platform/net/testing/raw_client.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using testing_net::RawClient;
using testing_net::status_of;

constexpr std::string_view kNulSentence = "The text holds a NUL character, which can't be spoken.";

// A text of `sentences` sentences: some 28 bytes each, so seven make a piece.
std::string long_text(int sentences) {
    std::string text;
    for (int i = 0; i < sentences; ++i) text += fmt::format("This is sentence number {}. ", i + 1);
    return text;
}

std::string speech_body(std::string_view input) {
    return R"({"input":")" + std::string(input) + R"(","response_format":"pcm"})";
}

std::string speech_request(std::uint16_t port, std::string_view body) {
    return "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + kTestKey +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The library calls that said `text`.
int calls_saying(std::string_view text) {
    int n = 0;
    for (int i = 0; i < qt_fake_synth_count(); ++i) {
        const qt_fake_synth_record* r = qt_fake_synth_at(i);
        n += r && r->text && std::string_view(r->text).find(text) != std::string_view::npos;
    }
    return n;
}

// Waits until `done` holds, polling; false after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the server has sent anything to this client yet.
bool has_answer(RawClient& c) { return !c.read_all(20ms).empty(); }

// Library calls stop growing: the count once it has stayed the same for 500 ms.
int settled_calls() {
    int calls = qt_fake_synth_count();
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(500ms);
        const int now = qt_fake_synth_count();
        if (now == calls) break;
        calls = now;
    }
    return calls;
}

class SpeechServiceTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        state().settings.lock()->agents_enabled = true;
    }
    void TearDown() override {
        qt_fake_set_chunk_delay(0);
        ServiceTest::TearDown();
    }
    std::shared_ptr<AgentServer> server() { return state().agent_server.copy(); }
};

// `nc -N`, socat at the end of its input and HTTP/1.0-style scripts shut their sending side once
// the request is out; they still read the answer, the same as a client that keeps its side open.
TEST_F(SpeechServiceTest, AClientThatShutsItsSendingSideIsAnswered) {
    start();
    set_active(make_voice("Anna").id);
    const std::string request = speech_request(port(), speech_body("Hello there. Welcome back."));
    std::string bodies[2];
    for (bool half_closed : {false, true}) {
        SCOPED_TRACE(half_closed ? "half-closed" : "open");
        script_takes(1, 7200);
        RawClient c(port());
        c.send(request);
        if (half_closed) c.shutdown_write();
        const std::string answer = c.read_all(30s);
        EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
        const auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        bodies[half_closed] = answer.substr(end + 4);
    }
    EXPECT_EQ(bodies[0].size(), 7200u * 2);
    EXPECT_EQ(bodies[1], bodies[0]);
}

// A client that goes (its connection reset, as a killed agent's) stops its synthesis: after the
// reset at most the piece being made ends and the next one is given up at its first chunk.
TEST_F(SpeechServiceTest, ASynthesisStopsWhenItsClientGoes) {
    start();
    set_active(make_voice("Anna").id);
    qt_fake_set_chunk_delay(20);
    script_takes(100, 12'000);  // five chunks a piece: 100 ms
    RawClient c(port());
    c.send(speech_request(port(), speech_body(long_text(200))));  // some 30 pieces
    ASSERT_TRUE(eventually([] { return qt_fake_synth_count() >= 3; }));
    const int at_reset = qt_fake_synth_count();
    c.abort();
    const int after = settled_calls() - at_reset;
    EXPECT_LE(after, 2);
    EXPECT_TRUE(eventually([&] { return server()->speech_requests() == 0; }));
}

// A request that waits for a place gives up as soon as its client goes, while both places are
// still held; it is never synthesised.
TEST_F(SpeechServiceTest, AWaitingRequestGivesUpWhenItsClientGoes) {
    start();
    set_active(make_voice("Anna").id);
    qt_fake_set_chunk_delay(20);
    script_takes(400, 12'000);
    const std::string holder = speech_request(port(), speech_body(long_text(200)));
    RawClient first(port()), second(port());
    first.send(holder);
    second.send(holder);
    ASSERT_TRUE(eventually([&] { return server()->speech_requests() == 2; }));
    RawClient waiting(port());
    waiting.send(speech_request(port(), speech_body("Third in line.")));
    ASSERT_TRUE(eventually([&] { return server()->speech_requests() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server()->speech_requests(), 3u) << "it waits while its client stays";
    waiting.abort();
    // Two left while neither holder has answered: the one that went let go of its wait. (A
    // holder answers before it counts itself out, so the count is read first.)
    bool left_while_held = false;
    eventually([&] {
        if (server()->speech_requests() == 2) {
            left_while_held = !has_answer(first) && !has_answer(second);
            return true;
        }
        return has_answer(first) || has_answer(second);
    });
    EXPECT_TRUE(left_while_held);
    first.abort();
    second.abort();
    EXPECT_TRUE(eventually([&] { return server()->speech_requests() == 0; }));
    EXPECT_EQ(calls_saying("Third in line."), 0);
}

// Two services in one process, as tests make them: each has its own places for speech and its own
// counts. One service full of speech leaves the other's places free.
TEST_F(SpeechServiceTest, TwoServicesKeepTheirOwnPlacesAndCounts) {
    start();
    set_active(make_voice("Anna").id);
    TestApp other_app("service-b");
    AppState& other = other_app.state();
    other.engine_state.replace(EngineReady{fake_engine()});
    auto voice = other.voices.create(*fake_engine(), "Bea", std::vector<float>(2400, 0.1f),
                                     "Some words.", "own");
    ASSERT_TRUE(voice) << voice.error().chain();
    other.settings.lock()->active_voice = voice->meta.id;
    other.settings.lock()->agents_enabled = true;
    other.agent.replace(AgentInfo{free_port(), kTestKey});
    const AppHandle other_handle{
        other, sink_, [](std::string_view s) { return std::string(s); }, {}};
    ASSERT_TRUE(set_agent_service(other_handle, true));
    const std::uint16_t other_port = other.agent.copy().port;
    auto other_server = other.agent_server.copy();

    // This service: two synthesising and sixteen waiting, all it takes; one more is refused.
    qt_fake_set_chunk_delay(20);
    script_takes(1000, 12'000);
    const std::string holder = speech_request(port(), speech_body(long_text(200)));
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 18; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        held.back()->send(holder);
    }
    ASSERT_TRUE(eventually([&] { return server()->speech_requests() == 18; }));
    RawClient refused(port());
    refused.send(holder);
    EXPECT_EQ(status_of(refused.read_all(20s)), 503);
    EXPECT_EQ(other_server->speech_requests(), 0u);

    // The other service answers speech meanwhile.
    RawClient asks(other_port);
    asks.send(speech_request(other_port, speech_body("Hello from the other one.")));
    const std::string answer = asks.read_all(30s);
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_EQ(server()->speech_requests(), 18u);

    // Each counts its own threads: this one turned off and its clients gone, its threads end
    // while the other's pool stays.
    auto this_server = server();
    EXPECT_GT(this_server->threads(), 0u);
    const std::size_t other_threads = other_server->threads();
    EXPECT_GT(other_threads, 0u);
    ASSERT_TRUE(set_agent_service(app(), false));
    for (auto& c : held) c->abort();
    EXPECT_TRUE(eventually([&] { return this_server->threads() == 0; }, 30s));
    EXPECT_EQ(this_server->speech_requests(), 0u);
    EXPECT_EQ(other_server->threads(), other_threads);

    ASSERT_TRUE(set_agent_service(other_handle, false));
    EXPECT_TRUE(eventually([&] { return other_server->threads() == 0; }, 30s));
    other.player.lock()->reset();
}

// A NUL in the text to speak is refused with a plain sentence in the interface language, before
// the speech library sees it, on both speaking routes.
TEST_F(SpeechServiceTest, ANulInTheTextIsRefusedWithAPlainSentence) {
    handle_.emplace(
        AppHandle{state(), sink_, [](std::string_view s) { return "(fr) " + std::string(s); }, {}});
    start();
    set_active(make_voice("Anna").id);
    const std::string refusal =
        "{\"error\":{\"message\":\"(fr) " + std::string(kNulSentence) + "\"}}";
    Answer speech = call("POST", "/v1/audio/speech", R"({"input":"Say\u0000this."})");
    EXPECT_EQ(speech.status, 400);
    EXPECT_EQ(speech.body, refusal);
    Answer speak = call("POST", "/v1/speak", R"({"text":"Say\u0000this.","style":"plain"})");
    EXPECT_EQ(speak.status, 409);
    EXPECT_EQ(speak.body, refusal);
    EXPECT_EQ(qt_fake_synth_count(), 0);
    EXPECT_FALSE(state().player.lock()->has_value());
    // The same texts without the NUL are spoken.
    script_takes(1, 4800);
    EXPECT_EQ(call("POST", "/v1/audio/speech", R"({"input":"Say this."})").status, 200);
}

}  // namespace
}  // namespace quenlo
