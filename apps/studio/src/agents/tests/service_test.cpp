// The local speech service from the outside: checks, routes, hostile clients and the service's
// life, each through a real HTTP client.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "platform/net/testing/raw_client.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using testing_net::RawClient;
using testing_net::status_of;

// Builds the whole error body a refusal is compared with. The literal stops right after the colon
// because append_json_string supplies the quotes as well as the escaping: "Not found." becomes
// {"error":{"message":"Not found."}}, and the quotes in a text such as Expected {"text": "..."}.
// come out escaped.
std::string error_body(std::string_view text) {
    std::string out = "{\"error\":{\"message\":";
    append_json_string(out, text);
    return out + "}}";
}

// These texts are compared whole with what the service sends, so a change of wording there has to
// be made here too. The first goes with 403, the second with 401, and the health body with 200.
constexpr std::string_view kNotLocal = "Only local apps can use Tallowby.";
constexpr std::string_view kBadKey = "Missing or wrong Tallowby key.";
constexpr std::string_view kHealth = R"({"ok":true,"app":"Quenlo"})";

// One table run in order against one running service. Rows share its state: the voice made here
// lets the speak row succeed, and the job "abc" is cancelled by one row and read back by the next.
TEST_F(ServiceTest, ChecksAndRoutes) {
    make_voice("Anna");
    set_active(state().voices.list().front().id);
    state().settings.lock()->agents_enabled = true;
    start();
    const std::string p = std::to_string(port());
    // The reference answer for the rows that vary the request but must still get the same list:
    // spaces around the key and a query string. The prefix check makes sure it holds at least one
    // voice, so those rows don't compare against an empty list or an error.
    const std::string voices = call("GET", "/v1/voices").body;
    ASSERT_TRUE(voices.starts_with(R"({"voices":[{"id":")")) << voices;
    // Registered directly instead of through a request, so the id is known to the table. The rows
    // expect it to stay "waiting" with 0 of 1 done, even after the cancel row.
    AgentJob abc;
    abc.id = "abc";
    abc.total = 1;
    state().jobs.register_job(abc, std::make_shared<std::atomic<bool>>(false));

    // One request and its expected answer. A header given here overrides the one the client would
    // send: "Authorization:" with nothing after it takes the key away, which is how /v1/voices
    // gets its 401. An empty body means none is sent.
    struct Case {
        std::string method, path;
        std::vector<std::string> headers;  // after the right key
        std::optional<std::string> body;
        long status;
        std::string answer;
    };
    // Exactly the largest body accepted. 1,048,576 spaces are read and fail as JSON, giving 400;
    // with one more space the size check answers first, giving 413.
    const std::string mib(1'048'576, ' ');
    const Case cases[] = {
        {"GET",
         "/health",
         {"Host: 127.0.0.1:" + std::to_string(port() + 1)},
         {},
         403,
         error_body(kNotLocal)},
        {"GET", "/health", {"Host: localhost"}, {}, 403, error_body(kNotLocal)},
        {"GET", "/health", {"Host: LOCALHOST:" + p}, {}, 403, error_body(kNotLocal)},
        {"GET", "/health", {"Host: evil.example:" + p}, {}, 403, error_body(kNotLocal)},
        {"GET", "/health", {"Host:"}, {}, 403, error_body(kNotLocal)},
        {"GET", "/health", {"Host: localhost:" + p}, {}, 200, std::string(kHealth)},
        {"GET", "/health", {"Origin: null"}, {}, 403, error_body(kNotLocal)},
        {"POST", "/health", {"Authorization:"}, "x", 200, std::string(kHealth)},
        {"GET", "/v1/voices", {"Authorization:"}, {}, 401, error_body(kBadKey)},
        {"GET", "/v1/voices", {"Authorization: bearer " + kTestKey}, {}, 401, error_body(kBadKey)},
        {"GET",
         "/v1/voices",
         {"Authorization: Bearer " + kTestKey + "x"},
         {},
         401,
         error_body(kBadKey)},
        {"GET",
         "/v1/voices",
         {"Authorization: Bearer " + kTestKey.substr(0, 50) + "0"},
         {},
         401,
         error_body(kBadKey)},
        {"GET", "/v1/voices", {"Authorization: Bearer  " + kTestKey + " "}, {}, 200, voices},
        {"GET", "/v1/voices?x=1", {}, {}, 200, voices},
        {"GET", "/v1/voices/", {}, {}, 404, error_body("Not found.")},
        {"GET", "/v1/speak", {}, {}, 404, error_body("Not found.")},
        {"POST", "/v1/voices", {}, "{}", 404, error_body("Not found.")},
        {"PUT", "/v1/stop", {}, {}, 404, error_body("Not found.")},
        {"POST", "/v1/stop", {}, {}, 200, R"({"stopped":true})"},
        {"POST", "/v1/speak", {}, mib, 400, error_body(R"(Expected {"text": "..."}.)")},
        {"POST", "/v1/speak", {}, mib + " ", 413, error_body("Request too large.")},
        {"POST",
         "/v1/speak",
         {},
         R"({"text": null})",
         400,
         error_body(R"(Expected {"text": "..."}.)")},
        {"POST", "/v1/speak", {}, {}, 400, error_body(R"(Expected {"text": "..."}.)")},
        {"POST",
         "/v1/speak",
         {},
         R"({"text": "hi", "text": "again"})",
         400,
         error_body(R"(Expected {"text": "..."}.)")},
        {"POST",
         "/v1/speak",
         {},
         R"({"text": "hi"} x)",
         400,
         error_body(R"(Expected {"text": "..."}.)")},
        {"POST",
         "/v1/speak",
         {},
         R"({"text": "hi", "pids": [-1]})",
         400,
         error_body(R"(Expected {"text": "..."}.)")},
        {"POST",
         "/v1/speak",
         {},
         R"({"text": "Hello there.", "extra": 1, "pids": [1, 2]})",
         200,
         R"({"spoken":true})"},
        {"POST",
         "/v1/audio/speech",
         {},
         R"({"voice": "Anna"})",
         400,
         error_body(R"(Expected {"input": "..."}.)")},
        {"POST",
         "/v1/audio/files",
         {},
         R"({"lines": [{"voice": "Anna"}]})",
         400,
         error_body(R"(Expected {"lines": [{"text": "..."}]}.)")},
        {"GET",
         "/v1/audio/files/",
         {},
         {},
         404,
         error_body("There's no such job. Jobs are forgotten when Tallowby closes.")},
        {"GET",
         "/v1/audio/files/nope",
         {},
         {},
         404,
         error_body("There's no such job. Jobs are forgotten when Tallowby closes.")},
        {"POST", "/v1/audio/files/nope/cancel", {}, {}, 404, error_body("There's no such job.")},
        {"POST",
         "/v1/audio/files/abc/cancel/cancel",
         {},
         {},
         200,
         R"({"id":"abc","state":"waiting","done":0,"total":1,"files":[]})"},
        {"GET",
         "/v1/audio/files/abc",
         {},
         {},
         200,
         R"({"id":"abc","state":"waiting","done":0,"total":1,"files":[]})"},
        {"GET",
         "/v1/audio/files/abc/cancel",
         {},
         {},
         404,
         error_body("There's no such job. Jobs are forgotten when Tallowby closes.")},
    };
    for (const Case& c : cases) {
        // Names the failing row by method, path and first header, since many rows share a path.
        SCOPED_TRACE(c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers[0]));
        Answer a = call(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.answer);
        // The 200 rows are left out of this check; every other row expects a JSON error body.
        if (c.status != 200) {
            EXPECT_EQ(a.header("Content-Type"), "application/json");
        }
        EXPECT_EQ(a.header("Connection"), "close");
    }
}

// The setting is cleared directly, after start() has turned it on. Turning the service off through
// set_agent_service would close the port, and there would be no 503 to see.
TEST_F(ServiceTest, HealthAnswersWhileAgentsAreOffAndEverythingElseIs503) {
    start();
    state().settings.lock()->agents_enabled = false;
    EXPECT_EQ(call("GET", "/health").body, kHealth);
    Answer off = call("POST", "/v1/speak", R"({"text":"hi"})");
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.body, error_body("AI agents are turned off in Tallowby settings."));
}

// The phases share one service and their order matters: the refusals come first and must leave no
// trace, and only then does a request really speak. The slow clients stay connected through the
// rest of the test.
TEST_F(ServiceTest, HostileClients) {
    make_voice("Anna");
    set_active(state().voices.list().front().id);
    state().settings.lock()->agents_enabled = true;
    start();
    // Raw clients write their own head. With the right Host, the request gets past the 403 check
    // and reaches the key and size checks meant here.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    // Taken after the voice is set and the service started, so any later difference comes from the
    // refused requests.
    const auto settings_before = platform::file_mode(data() / "settings.json");
    const std::string settings_text = *read_file(data() / "settings.json");

    // A wrong key with a huge declared body is refused at once, before any body byte.
    {
        RawClient c(port());
        const auto t0 = std::chrono::steady_clock::now();
        // Declares 100,000,000 bytes and sends none. A service that waited for the body would miss
        // the 1 s bound below.
        c.send("POST /v1/speak HTTP/1.1\r\n" + host +
               "Authorization: Bearer wrong\r\nContent-Length: 100000000\r\n\r\n");
        std::string answer = c.read_all(5s);
        EXPECT_EQ(status_of(answer), 401) << answer;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
    // 2 MiB with the right key: 413 without reading it.
    EXPECT_EQ(call("POST", "/v1/audio/files", std::string(2u << 20, 'x')).status, 413);
    {
        RawClient c(port());
        // Declares 2,097,152 bytes, twice the limit, and sends none of them, so the 413 can only
        // come from the declared length.
        c.send("POST /v1/audio/files HTTP/1.1\r\n" + host + "Authorization: Bearer " + kTestKey +
               "\r\nContent-Length: 2097152\r\n\r\n");
        EXPECT_EQ(status_of(c.read_all(5s)), 413);
    }
    // Refusals of every step leave no speech, no job, no file and no setting behind.
    const std::string speak = R"({"text":"Say this."})";
    const std::string job = R"({"lines":[{"text":"Say this."}]})";
    // Each set breaks one check: a Host without its port, a foreign Origin, a wrong key. Asking
    // for at least 400 also catches a request that got no answer, which call reports as status 0.
    for (const auto& headers : std::vector<std::vector<std::string>>{
             {"Host: localhost"}, {"Origin: x"}, {"Authorization: Bearer no"}}) {
        EXPECT_GE(call("POST", "/v1/speak", speak, headers).status, 400);
        EXPECT_GE(call("POST", "/v1/audio/files", job, headers).status, 400);
        EXPECT_GE(call("POST", "/v1/audio/speech", R"({"input":"Say this."})", headers).status,
                  400);
    }
    // A valid 32-byte job padded with spaces to 1,048,608 bytes: its size alone is what refuses
    // it.
    EXPECT_EQ(call("POST", "/v1/audio/files", job + std::string(1u << 20, ' ')).status, 413);
    state().settings.lock()->agents_enabled = false;
    EXPECT_EQ(call("POST", "/v1/speak", speak).status, 503);
    EXPECT_EQ(call("POST", "/v1/audio/files", job).status, 503);
    state().settings.lock()->agents_enabled = true;
    // Has to stay ahead of the "Still heard." request below, which does speak and would raise the
    // count.
    EXPECT_EQ(qt_fake_synth_count(), 0);
    EXPECT_FALSE(state().player.lock()->has_value());
    EXPECT_TRUE(state().jobs.order().empty());
    EXPECT_EQ(*read_file(data() / "settings.json"), settings_text);
    EXPECT_EQ(platform::file_mode(data() / "settings.json"), settings_before);

    // Clients trickling their heads, far more than the connection cap, hold no one up; clients
    // that vanish crash nothing.
    std::vector<std::unique_ptr<RawClient>> slow;
    // Each head stops inside the name of its second line, "Ho" and later "Hos", so it never
    // completes. If each client held a thread, the first 64 would use up the pool.
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawClient>(port()));
        slow.back()->send("GET /health HTTP/1.1\r\nHo");
    }
    std::this_thread::sleep_for(200ms);
    for (auto& c : slow) c->send("s");
    // Each client goes out of scope right after its send: with nothing sent, inside the request
    // line, and after a line but before the blank line that ends the head. The one below goes 4
    // bytes into a declared body of 50.
    for (std::string_view part : {"", "GET /v1/voi", "POST /v1/speak HTTP/1.1\r\n"}) {
        RawClient gone(port());
        gone.send(part);
    }
    {
        RawClient gone(port());
        gone.send("POST /v1/speak HTTP/1.1\r\n" + host + "Authorization: Bearer " + kTestKey +
                  "\r\nContent-Length: 50\r\n\r\n{\"te");
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("POST", "/v1/speak", R"({"text":"Still heard."})").body, R"({"spoken":true})");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);

    // 200 clients at once are all answered, with the threads near the connection cap.
    std::atomic<bool> storm{true};
    // Only the watching thread writes this, so reading it and storing the larger value needs no
    // compare-and-swap.
    std::atomic<std::size_t> most{0};
    std::thread watch([&] {
        while (storm) {
            most = std::max<std::size_t>(most, agent_service_threads());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            if (call("GET", "/v1/voices").status == 200) ++ok;
        });
    // The clients are joined before the watcher is stopped, so it samples for as long as they run,
    // and the watcher is joined before its maximum is read.
    for (auto& t : clients) t.join();
    storm = false;
    watch.join();
    EXPECT_EQ(ok, 200);
    // The pool of 64: the trickling clients hold none of its threads.
    EXPECT_LE(most.load(), 64u);
}

// Local processes without the key that send complete heads declaring a body they never send, and
// keep their side open, are refused without a serving thread each: a keyed client and /health are
// answered at once beside a thousand of them. (Before, each held one of the 64 threads for 2 s.)
TEST_F(ServiceTest, RefusedClientsThatKeepTheirSideOpenStallNoOne) {
    state().settings.lock()->agents_enabled = true;
    start();
    // Complete but without a key, so the refusal can be decided from the head alone. The 5
    // declared bytes are never sent.
    const std::string head =
        "POST /v1/speak HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
        "\r\nContent-Length: 5\r\n\r\n";
    // Keeps the clients alive, and so their connections open, while the timed calls run and until
    // each answer is read.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 1000; ++i) {
        held.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(held.back()->connected()) << i;
        held.back()->send(head);
    }
    // A generous bound for a busy machine: before, the keyed client waited some 30 s.
    for (const std::string path : {"/v1/voices", "/health"}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call("GET", path).status, 200) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << path;
    }
    // Every one is refused, and closed by the service after its linger (so no client's port is
    // left in TIME_WAIT).
    int refused = 0;
    for (auto& c : held) refused += status_of(c->read_all(10s)) == 401;
    EXPECT_EQ(refused, 1000);
}

// A refused head whose declared body then trickles in a byte at a time holds no serving thread.
// (Before, each held one for 2 s after its answer.)
TEST_F(ServiceTest, ABodyTricklingAfterARefusedHeadHoldsNoThread) {
    state().settings.lock()->agents_enabled = true;
    start();
    const std::string head =
        "POST /v1/speak HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
        "\r\nContent-Length: 1000\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < 400; ++i) {
        trickling.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(trickling.back()->connected()) << i;
        // The head and the first body byte go out together, so body bytes are already arriving
        // when the refusal is decided.
        trickling.back()->send(head + "{");
    }
    std::atomic<bool> on{true};
    // Adds one byte per client every 50 ms. The remaining 999 would take about 50 s, far longer
    // than the three rounds below, so no body completes while the calls are timed.
    std::thread trickle([&] {
        while (on) {
            for (auto& c : trickling) c->send("x");
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call("GET", "/v1/voices").status, 200) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << round;
        std::this_thread::sleep_for(200ms);
    }
    // The trickling thread has to end before the answers are read; otherwise two threads would use
    // the same clients at once.
    on = false;
    trickle.join();
    int refused = 0;
    for (auto& c : trickling) refused += status_of(c->read_all(10s)) == 401;
    EXPECT_EQ(refused, 400);
}

// Each round starts again on the port the last one gave up, so it also shows that turning the
// service off releases the port.
TEST_F(ServiceTest, OnAndOffRepeatedWithAStoredPortThatIsFree) {
    const AgentInfo before = state().agent.copy();
    for (int round = 0; round < 3; ++round) {
        start();
        start();  // a second "on" binds nothing
        EXPECT_EQ(state().agent.copy(), before);
        EXPECT_TRUE(state().settings.lock()->agents_enabled);
        EXPECT_EQ(call("GET", "/health").status, 200);
        ASSERT_TRUE(set_agent_service(app(), false));
        EXPECT_FALSE(state().settings.lock()->agents_enabled);
        EXPECT_FALSE(*state().agent_server.lock());
        // The threads are waited for first, so the call after it meets a service that has fully
        // ended.
        wait_for_service_threads();
        EXPECT_EQ(call("GET", "/health").status, 0);  // nothing listens
    }
    // The stored port was used as it is: agent.json was never written.
    EXPECT_FALSE(std::filesystem::exists(data() / "agent.json"));
}

TEST_F(ServiceTest, ASlowRequestIsAnsweredAfterTheServiceIsTurnedOff) {
    make_voice("Anna");
    set_active(state().voices.list().front().id);
    start();
    RawClient slow(port());
    const std::string body = R"({"text":"Still here."})";
    // Declares all 22 bytes of the body but sends only the opening brace, so the request is still
    // incomplete when the service goes off.
    slow.send("POST /v1/speak HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
              "\r\nAuthorization: Bearer " + kTestKey +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n{");
    // Gives the service time to read the head and pass the agents check, which makes the 200 below
    // the usual outcome.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(set_agent_service(app(), false));
    slow.send(body.substr(1));
    std::string answer = slow.read_all(5s);
    // Answered to the end, not cut off: spoken when the request passed the agents check before
    // the service went off (the usual case), else the 503 of a service now turned off.
    if (status_of(answer) == 200)
        EXPECT_TRUE(answer.ends_with(R"({"spoken":true})")) << answer;
    else
        EXPECT_EQ(status_of(answer), 503) << answer;
    // The stored port is still known after the service goes off, but a new connection to it must
    // fail, even though the request already open was answered.
    RawClient late(port());
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace quenlo
