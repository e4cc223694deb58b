// The entry's options and the service client, through the executable and the stub service.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "apps/studio/src/bin/quenlo-say/client.h"
#include "apps/studio/src/bin/quenlo-say/companion.h"
#include "apps/studio/src/bin/quenlo-say/tests/companion_harness.h"
#include "platform/system/testing/unprivileged.h"

namespace quenlo::say {
namespace {

using namespace harness;

// Checks the companion from outside: most tests run the built executable against a stub service
// and compare its exit code, output and log with the raw requests the stub recorded. A Sandbox
// supplies the executable, data folder and stub, and a table of cases usually shares one. The stub
// numbers its requests for as long as it lives, so a case that counts its own calls clear before
// its run. Where timing or ownership matters, helpers hold a run just after its connect, feed its
// standard input through a pipe, or play a listener of another user. The pipes between those
// processes fix the order of events, so closes, reads and joins can't be moved freely.
constexpr std::string_view kUsage =
    "usage: quenlo-say \"text\" | --stdin | --out a.m4a [--voice Linnea] \"text\" | --claude-hook "
    "| --codex-hook | --codex <json> | --mcp\n";

std::string header(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const auto start = at + name.size() + 4;
    return request.substr(start, request.find("\r\n", start) - start);
}

// One leading plus is allowed, but a minus, a second plus, a space or trailing letters give no
// port. 65535 is the last value taken; 65536 must give none and not wrap round to 0. Zero parses
// as a port, so a caller can't take 0 to mean a failed parse.
TEST(CompanionEntry, PortsParseAsTheOptionsRead) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    } cases[] = {{"47821", 47821}, {"+47821", 47821}, {"0", 0},      {"65535", 65535},
                 {"70000", {}},    {"65536", {}},     {"4782x", {}}, {"", {}},
                 {"+", {}},        {"-1", {}},        {"++1", {}},   {" 1", {}}};
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

// A port and a key override agent.json only as a pair, from the options or from the environment.
// Half a pair is dropped whole, so a given key isn't sent to the port of agent.json, nor the key
// of agent.json to a given port.
TEST(CompanionEntry, OptionTable) {
    Sandbox box;
    const std::string p = std::to_string(box.stub.port());
    const std::string json_key(Sandbox::kKey);
    // Assigns instead of inserting, so an extra variable also replaces one that the sandbox has
    // already set.
    auto with = [&](Env extra) {
        Env e = box.env();
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    };
    // A data folder without agent.json: only an override reaches the stub.
    Env no_json = {{"QUENLO_DATA", (box.tmp.path / "nowhere").string()}, {"PATH", "/usr/bin"}};
    auto no_json_with = [&](Env extra) {
        Env e = no_json;
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    };
    struct Case {
        std::string name;
        std::vector<std::string> words;
        Env env;
        std::optional<std::string> text;  // none: no request
        // Tells which source won: agent.json holds a key different from K, b and E, so the
        // Authorization header shows where the key came from. It is left empty and unread where no
        // request is expected.
        std::string key;
    } cases[] = {
        {"port and key pairs",
         {"--port", p, "--key", "K", "hello", "world"},
         no_json,
         "hello world",
         "K"},
        {"pairs in either order", {"--key", "K", "--port", "+" + p, "hi"}, no_json, "hi", "K"},
        {"a later key wins", {"--key", "a", "--key", "b", "--port", p, "x"}, no_json, "x", "b"},
        {"port alone is dropped", {"--port", p, "hi"}, box.env(), "hi", json_key},
        {"bad port falls back to QUENLO_PORT",
         {"--port", "70000", "--key", "K", "hi"},
         no_json_with({{"QUENLO_PORT", p}}),
         "hi",
         "K"},
        {"last port pair decides",
         {"--port", p, "--port", "x", "--key", "K", "hi"},
         no_json_with({{"QUENLO_PORT", p}}),
         "hi",
         "K"},
        {"environment pair",
         {"hi"},
         no_json_with({{"QUENLO_PORT", p}, {"QUENLO_KEY", "E"}}),
         "hi",
         "E"},
        {"environment port alone", {"hi"}, with({{"QUENLO_PORT", "1"}}), "hi", json_key},
        {"environment key alone", {"hi"}, with({{"QUENLO_KEY", "E"}}), "hi", json_key},
        {"options only at the front",
         {"hello", "--port", "1"},
         box.env(),
         "hello --port 1",
         json_key},
        {"a lone --port is said", {"--port"}, box.env(), "--port", json_key},
        {"--Help is said", {"--Help"}, box.env(), "--Help", json_key},
        {"words not trimmed", {" a", "b "}, box.env(), " a b ", json_key},
        {"the empty word", {""}, box.env(), std::nullopt, ""},
        {"blank words", {" ", "\t"}, box.env(), std::nullopt, ""},
        {"--codex without JSON", {"--codex"}, box.env(), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the stub's mark past the requests of earlier cases, so the count below is of this
        // run alone.
        box.stub.clear();
        const Outcome run = box.say(c.words, "", c.env);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const auto requests = box.stub.requests();
        if (!c.text) {
            EXPECT_TRUE(requests.empty());
            // Nothing was sent, so there is no request whose text and headers could be compared.
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(Stub::body(requests[0])["text"], *c.text);
        EXPECT_EQ(header(requests[0], "Authorization"), "Bearer " + c.key);
        EXPECT_EQ(header(requests[0], "Host"), "127.0.0.1:" + p);
    }
    // Asking for help counts as success, yet the usage goes to standard error. Standard output
    // stays empty, as it does for the speaking runs above.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
        box.stub.clear();
        const Outcome run = box.say(words);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, kUsage);
        EXPECT_TRUE(box.stub.requests().empty());
    }
    // Covers all the runs above at once: neither a spoken text, nor a silent empty one, nor the
    // usage may create the log.
    EXPECT_FALSE(std::filesystem::exists(box.bin / "quenlo-say.log"));
}

TEST(CompanionClient, RequestBytesAreExact) {
    Sandbox box;
    const std::string host = "127.0.0.1:" + std::to_string(box.stub.port());
    // The accented letter is two bytes in UTF-8 and must reach the body unescaped, while the
    // quotes must gain backslashes. The two words also have to arrive joined by one space.
    const Outcome run = box.say({"h\xc3\xa9llo", "\"you\""});
    ASSERT_EQ(run.code, 0) << run.err;
    auto requests = box.stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    const std::string body = r.substr(r.find("\r\n\r\n") + 4);
    // The list starts with the companion and then its parent, which is this test because
    // run_program forks here. The bracket is left open since the further ancestors depend on how
    // the test was started.
    const std::string pids = "[" + std::to_string(run.pid) + "," + std::to_string(::getpid());
    EXPECT_TRUE(
        body.starts_with("{\"text\":\"h\xc3\xa9llo \\\"you\\\"\",\"style\":\"plain\","
                         "\"source\":\"command line\",\"pids\":" +
                         pids))
        << body;
    // Compares the whole head, so a change in the order, spelling or number of headers fails here.
    // Content-Length counts bytes, not characters: the accented letter adds two.
    EXPECT_EQ(r.substr(0, r.find("\r\n\r\n") + 4),
              "POST /v1/speak HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                  std::string(Sandbox::kKey) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");

    // A GET carries the body null.
    box.stub.clear();
    // A tool call over --mcp is used here to make the companion send a GET, as speaking sends a
    // POST.
    box.stub.answers({{"GET /v1/voices", {answer(200, R"({"voices":[]})")}}});
    box.say({"--mcp"}, R"({"id":1,"method":"tools/call","params":{"name":"list_voices"}})"
                       "\n");
    requests = box.stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is the four bytes of the word null, hence the Content-Length of 4.
    EXPECT_EQ(requests[0], "GET /v1/voices HTTP/1.1\r\nHost: " + host +
                               "\r\nAuthorization: Bearer " + std::string(Sandbox::kKey) +
                               "\r\nContent-Type: application/json\r\nContent-Length: "
                               "4\r\nConnection: close\r\n\r\nnull");
}

// The user sees the service's own message only when the answer holds it as a string under error.
// Other refusals, and connections that end without a usable status, share one fixed sentence. A
// 200 succeeds when its body is JSON, even if that says nothing was spoken.
TEST(CompanionClient, AnswersAndFailures) {
    Sandbox box;
    struct Case {
        std::string name;
        Json answer;
        int code;
        std::string err;
    } cases[] = {
        {"409 message", answer(409, R"({"error":{"message":"Set up a voice first."}})"), 1,
         "Set up a voice first.\n"},
        {"500 not JSON", answer(500, "<html>oops</html>"), 1, "Tallowby refused the request.\n"},
        {"message not a string", answer(400, R"({"error":{"message":5}})"), 1,
         "Tallowby refused the request.\n"},
        // Every answer of the service has a JSON body: a 200 without one is not the service.
        {"200 empty body", answer(200, ""), 1, "<not JSON>"},
        {"200 not JSON", answer(200, "<html>hello</html>"), 1, "<not JSON>"},
        {"200 spoken false", answer(200, R"({"spoken":false})"), 0, ""},
        {"no status", Json{{"raw", "garbage"}}, 1, "Tallowby refused the request.\n"},
        {"closed without answer", Json{{"close", true}}, 1, "Tallowby refused the request.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole script, so each case has just its own answer to POST /v1/speak.
        box.stub.answers({{"POST /v1/speak", {c.answer}}});
        const Outcome run = box.say({"hi"});
        EXPECT_EQ(run.code, c.code);
        // The marker in the table stands for a message of which only the start is fixed; what
        // follows depends on the body that failed to parse.
        if (c.err == "<not JSON>")
            EXPECT_TRUE(run.err.starts_with("the answer is not JSON: ")) << run.err;
        else
            EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// Two ways an answer can fail to end: too many bytes, or too few at a time. Each needs its own
// limit, because the trickle stays far below the size limit and the endless body needn't be slow.
TEST(CompanionClient, EndlessOrTricklingAnswersEndWithAFailure) {
    Sandbox box;
    struct Case {
        std::string name;
        Json answer;
        std::string err;
    } cases[] = {
        {"endless body", Json{{"endless", true}}, "the answer is larger than 4194304 bytes\n"},
        // One byte every 2 s never trips the 10 s limit on a read; the whole-request limit ends it.
        {"trickle", Json{{"trickle", 2}}, "the answer took too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.stub.answers({{"POST /v1/speak", {c.answer}}});
        const auto start = std::chrono::steady_clock::now();
        const Outcome run = box.say({"hello"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.err);
        // The size limit is 4 MiB (4 * 1024 * 1024 = 4194304 bytes), so a peak below 64 MiB shows
        // that the endless body is cut off while it is being read and not collected first.
        // Sanitizer builds get a higher bound.
        EXPECT_LT(run.max_rss_kib, memory_bound_kib(64 * 1024)) << "peak memory in KiB";
        EXPECT_LT(took, std::chrono::seconds(60));
        // The log line has text before the message, so the message is searched for inside the log,
        // without its final newline.
        EXPECT_NE(box.log().find(c.err.substr(0, c.err.size() - 1)), std::string::npos);
    }
}

// Checks three ways of reporting the same refusal: the command fails with a message, the hook
// stays silent and succeeds, and the MCP server answers with a tool error. In none of them may a
// byte reach the other user's listener.
TEST(CompanionClient, KeyGoesOnlyToAListenerOfOurOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // Another user holds a loopback port while the program is closed, and counts what arrives.
    int ports[2], counts[2];
    // Close-on-exec, so the stub and the companion runs hold no end of them.
    ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
    // No data passes through this pipe. Closing its write end is the signal for the listener to
    // stop.
    ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
    std::optional<int> listener;
    // The listener's result exists only once its loop has ended, so it runs on a thread while the
    // test goes on to start the companion.
    std::thread runner([&] {
        listener = run_unprivileged([&] {
            ::close(counts[1]);  // so the test's close is seen
            ::close(ports[0]);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
                return 2;
            const std::uint16_t port = ntohs(a.sin_port);
            // Written only after listen has succeeded, so once the test has read the port a
            // connection to it will be taken up. The number is in host byte order, as both ends
            // are on one machine.
            if (::write(ports[1], &port, sizeof port) != sizeof port) return 3;
            // Every connection until the test closes its end of the count pipe.
            long received = 0;
            for (;;) {
                pollfd waits[2] = {{fd, POLLIN, 0}, {counts[0], POLLIN, 0}};
                // The 20 s limit ends the listener even if the test stops early. An event on the
                // second entry is the hang-up of the count pipe.
                if (::poll(waits, 2, 20000) <= 0 || waits[1].revents) break;
                const int c = ::accept(fd, nullptr, nullptr);
                char buffer[4096];
                pollfd data{c, POLLIN, 0};
                // Waits up to half a second for the first bytes and again for each further part. A
                // companion that closes without writing makes the read return 0, which ends the
                // loop at once.
                while (::poll(&data, 1, 500) > 0) {
                    const auto n = ::read(c, buffer, sizeof buffer);
                    if (n <= 0) break;
                    received += n;
                }
                ::close(c);
            }
            // Gives 0 for no bytes and 1 for some. The codes 2 and 3 mean the listener couldn't be
            // set up, so the test's comparison with 0 catches that as well.
            return received > 0 ? 1 : 0;
        });
    });
    std::uint16_t port = 0;
    // Blocks until the listener has its port, which keeps the companion from being started too
    // early.
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    Sandbox box;
    const std::string p = std::to_string(port);
    const std::string refused = "Tallowby isn't running. Start it and try again. (127.0.0.1:" + p +
                                ": the port is held by another user)";
    const Outcome said = box.say({"--port", p, "--key", "secret-key", "hello"});
    EXPECT_EQ(said.code, 1);
    EXPECT_EQ(said.err, refused + "\n");
    EXPECT_NE(box.log().find(refused), std::string::npos);
    // A hook must not disturb the program that calls it, so the refusal appears neither in its
    // exit code nor on standard error.
    const Outcome hook =
        box.say({"--port", p, "--key", "secret-key", "--cursor-reply"}, R"({"text":"done"})");
    EXPECT_EQ(hook.code, 0);
    EXPECT_EQ(hook.err, "");
    // Here the refusal has to travel inside the JSON answer on standard output, where the caller
    // of the tool reads it.
    const Outcome mcp = box.say(
        {"--port", p, "--key", "secret-key", "--mcp"},
        R"({"id":1,"method":"tools/call","params":{"name":"speak","arguments":{"text":"hi"}}})"
        "\n");
    const auto answer = parse_json(mcp.out);
    ASSERT_TRUE(answer) << mcp.out;
    EXPECT_EQ((*answer)["result"]["isError"], true);
    EXPECT_EQ((*answer)["result"]["content"][0]["text"], refused);

    ::close(counts[1]);
    // Comes after the close above, which ends the listener's loop; joined first, the thread would
    // wait out the 20 s limit. The result is written on that thread, so it may be read only after
    // the join.
    runner.join();
    ASSERT_TRUE(listener.has_value()) << "could not drop to the unprivileged user";
    EXPECT_EQ(*listener, 0) << "the other user's listener received bytes";
    ::close(ports[0]);
    ::close(ports[1]);
    ::close(counts[0]);
}

// A listener on 127.0.0.1:`port` (0: the system's choice) that shares the port with connections
// still open on it; -1 when it cannot be made.
int loopback_listener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // From listen on, the kernel completes connections before anyone calls accept. A companion can
    // therefore be connected and held while its connection still waits in the queue, which the
    // test with our own listener depends on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Needed after binding to port 0, where only the system knows which port it chose.
std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// `quenlo-say --port P --key secret-key hello` on a thread of its own, held by the preloaded
// hold_connect once its connection to P is made, until `release`.
class HeldSay {
  public:
    HeldSay(Sandbox& box, std::uint16_t port) {
        // Inherited by the companion.
        if (::pipe(connected_) != 0 || ::pipe(go_) != 0) std::abort();
        Env env = box.env();
        preload(env, QUENLO_SAY_HOLD);
        env["QUENLO_HOLD_PORT"] = std::to_string(port);
        // Descriptors keep their numbers through fork and exec, so plain text such as "7,8" is
        // enough: first the end on which to report the connection, then the end on which to wait
        // for leave to go on.
        env["QUENLO_HOLD_FDS"] = std::to_string(connected_[1]) + "," + std::to_string(go_[0]);
        // The environment and port are copied because the constructor returns while the thread is
        // still running. The sandbox is held by reference and has to outlive this object, so
        // declare it first.
        thread_ = std::thread([this, &box, env, port] {
            said_ =
                box.say({"--port", std::to_string(port), "--key", "secret-key", "hello"}, "", env);
            ended_ = true;
        });
    }
    // A test that leaves early through a failed ASSERT still lets the companion go and joins the
    // thread here; destroying a joinable thread would end the whole test program. The pipes are
    // closed last, as the run may need them until the join.
    ~HeldSay() {
        if (thread_.joinable()) {
            release();
            thread_.join();
        }
        for (int fd : {connected_[0], connected_[1], go_[0], go_[1]}) ::close(fd);
    }
    // Waits until the companion has connected; false when it ended first or two minutes passed.
    // The test holds the pipe's other end too, so a companion that never connects is seen by its
    // end, not by the end of the pipe.
    bool connected() {
        // Each round waits one second, so 120 rounds make the two minutes, and a run that has
        // ended is noticed within about a second.
        for (int waited = 0; waited < 120 && !ended_; ++waited) {
            pollfd ready{connected_[0], POLLIN, 0};
            if (::poll(&ready, 1, 1000) == 1) {
                char byte;
                return ::read(connected_[0], &byte, 1) == 1;
            }
        }
        return false;
    }
    // Lets it go on and answers how its run went.
    const Outcome& release() {
        // The join comes before said_ is read, because the other thread writes it. A second call
        // finds nothing to join and returns the same outcome.
        const char byte = 1;
        if (::write(go_[1], &byte, 1) == 1 && thread_.joinable()) thread_.join();
        return said_;
    }

  private:
    int connected_[2] = {-1, -1}, go_[2] = {-1, -1};
    // Started in the constructor's body and not in the initializer list, so said_ and ended_,
    // declared after it, already exist when the thread writes to them.
    std::thread thread_;
    Outcome said_;
    // Set on the run's thread and polled by connected() on the test's thread, hence atomic.
    std::atomic<bool> ended_ = false;
};

// Looking up who listens on the port isn't enough: by the time of the check that is our own user.
// The refusal has to follow from who holds the other end of this very connection.
TEST(CompanionClient, AConnectionAnotherUserAcceptedGetsNoByteWhileOurListenerHoldsThePort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    // Another user accepts the companion's connection, then gives up the port to a listener of
    // our own user (the program starting) while the companion is held between its connect and
    // what follows; the other user counts the bytes that reach it.
    int ports[2], handed[2], done[2];
    ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
    // The three pipes fix the order: ports says where to connect, handed that the connection was
    // accepted and the listener closed, and done, by its closing, that the other user may stop
    // counting.
    ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    std::optional<int> other;
    std::thread runner([&] {
        other = run_unprivileged([&] {
            ::close(done[1]);  // so the test's close is seen
            const int listener = loopback_listener(0);
            if (listener < 0) return 2;
            const std::uint16_t port = port_of(listener);
            if (::write(ports[1], &port, sizeof port) != sizeof port) return 3;
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 20000) != 1) return 4;
            // The accepted connection lives on after its listener is closed, which leaves the port
            // free for our own listener while the other user still holds the companion's peer.
            const int c = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            const char byte = 1;
            // Sent only after the listener is closed, as the test takes this byte as leave to bind
            // the same port.
            if (::write(handed[1], &byte, 1) != 1) return 5;
            long received = 0;
            for (;;) {
                pollfd waits[2] = {{c, POLLIN, 0}, {done[0], POLLIN, 0}};
                if (::poll(waits, 2, 20000) <= 0 || waits[1].revents) break;
                char buffer[4096];
                const auto n = ::read(c, buffer, sizeof buffer);
                // A read of 0 means the companion has closed its end, so nothing more can arrive.
                if (n <= 0) break;
                received += n;
            }
            return received > 0 ? 1 : 0;
        });
    });
    std::uint16_t port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    Sandbox box;
    HeldSay held(box, port);
    ASSERT_TRUE(held.connected()) << "the companion never connected";
    char byte;
    // Without this wait our listener could try to bind while the other user's still listens, and
    // the bind would fail.
    ASSERT_EQ(::read(handed[0], &byte, 1), 1) << "the other user never accepted";
    const int ours = loopback_listener(port);
    EXPECT_GE(ours, 0) << "our listener could not take the port";
    // The companion goes on only now, with our listener in place, so its check sees the port held
    // by our own user and the connection held by another.
    const Outcome said = held.release();
    const std::string p = std::to_string(port);
    EXPECT_EQ(said.code, 1);
    EXPECT_EQ(said.err, "Tallowby isn't running. Start it and try again. (127.0.0.1:" + p +
                            ": the port is held by another user)\n");

    ::close(done[1]);
    // The close of done before it ends the count if the companion's own close hasn't done so
    // already. The received bytes are judged only after this.
    runner.join();
    ASSERT_TRUE(other.has_value()) << "could not drop to the unprivileged user";
    EXPECT_EQ(*other, 0) << "the other user's connection received bytes";
    for (int fd : {ours, ports[0], ports[1], handed[0], handed[1], done[0]}) ::close(fd);
}

// The refusal is the same as for another user's listener: a connection whose owner can't be shown
// to be our user gets no key.
TEST(CompanionClient, AnOwnListenerThatClosesAtOnceIsNoService) {
    // Our own user's socket that accepts and closes is found only as a closed connection's
    // remains, which no one owns: the companion must not count it as ours and write the key.
    Sandbox box;
    const int listener = loopback_listener(0);
    ASSERT_GE(listener, 0);
    const std::uint16_t port = port_of(listener);
    // Nobody has accepted yet, but the listen queue completes the connection, so connected() can
    // return before the accept below.
    HeldSay held(box, port);
    ASSERT_TRUE(held.connected()) << "the companion never connected";
    ::close(::accept(listener, nullptr, nullptr));
    ::close(listener);
    // Comes after both closes, so that the companion, when it looks for the owner, finds the
    // peer's socket already closed.
    const Outcome said = held.release();
    const std::string p = std::to_string(port);
    EXPECT_EQ(said.code, 1);
    EXPECT_EQ(said.err, "Tallowby isn't running. Start it and try again. (127.0.0.1:" + p +
                            ": the port is held by another user)\n");
}

// A wrong agent.json must stop the run before anything is sent. A file that isn't even text counts
// as unreadable, and one that is text but has the wrong content counts as damaged.
TEST(CompanionClient, BadAgentJsonMakesNoConnection) {
    Sandbox box;
    const std::string p = std::to_string(box.stub.port());
    const auto file = (box.data / "agent.json").string();
    // Every fault names the file and what is wrong with it.
    const auto damaged = [&](std::string_view what) {
        return fmt::format("agent.json is damaged ({}: {}).\n", file, what);
    };
    // Shared by the cases whose port is a fraction, negative, too large, quoted or of the wrong
    // kind. A port written with ".0" is refused although its value is whole.
    const std::string bad_port = damaged("\"port\" isn't a whole number from 0 to 65535");
    struct Case {
        std::string json;
        std::string err;
    } cases[] = {
        {"{\"port\": " + p + ".0, \"key\": \"k\"}", bad_port},
        {"{\"port\": -1, \"key\": \"k\"}", bad_port},
        {"{\"port\": 70000, \"key\": \"k\"}", bad_port},
        {"{\"port\": \"" + p + "\", \"key\": \"k\"}", bad_port},
        {"{\"key\": \"k\"}", damaged("it has no \"port\"")},
        {"{\"port\": " + p + "}", damaged("it has no \"key\"")},
        {"{\"port\": " + p + ", \"key\": 5}", damaged("\"key\" isn't a string")},
        {"[" + p + ", \"k\"]", damaged("it isn't a JSON object")},
        // A key that would split the request's head is never sent.
        {"{\"port\": " + p + ", \"key\": \"k\\r\\nX-Injected: 1\"}",
         damaged("\"key\" holds a control character")},
        {"{\"port\": " + p + ", \"key\": \"k\\n\"}", damaged("\"key\" holds a control character")},
        {"{\"port\": " + p + ", \"key\": \"\\u0000k\"}",
         damaged("\"key\" holds a control character")},
        {"{\"port\": " + p + ", \"key\": \"k\\u0085\"}",
         damaged("\"key\" holds a control character")},
        {"{\"port\": " + p + ",", "agent.json is damaged (" + file + ": "},
        {"\xff", "Tallowby isn't set up on this computer (couldn't read " + file + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        spit(box.data / "agent.json", c.json);
        const Outcome run = box.say({"hi"});
        EXPECT_EQ(run.code, 1);
        // The last two cases give only the start of the message, since the words after it come
        // from the parser or the reader. The other cases spell out the full line.
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n"));
    }
    std::filesystem::remove(box.data / "agent.json");
    // The stub was not cleared between the cases, so this one check covers every damaged file
    // above.
    EXPECT_TRUE(box.stub.requests().empty());
    Outcome run = box.say({"hi"});
    EXPECT_EQ(run.err, "Tallowby isn't set up on this computer (couldn't read " + file +
                           ": No such file or directory (os error 2)).\n");
    EXPECT_TRUE(box.stub.requests().empty());

    // Other keys are ignored, and QUENLO_DATA is the folder itself.
    spit(box.data / "agent.json", "{\"x\": [1], \"port\": " + p + ", \"key\": \"k\", \"y\": null}");
    run = box.say({"hi"});
    EXPECT_EQ(run.code, 0) << run.err;
    // Also counts from the start of the test: the only request is the one made with the good file.
    ASSERT_EQ(box.stub.requests().size(), 1u);
    EXPECT_EQ(header(box.stub.requests()[0], "Authorization"), "Bearer k");
}

// A CR LF inside the key would end the Authorization line and let the rest pass as a header of its
// own. The key is refused whole, not shortened, wherever it came from.
TEST(CompanionClient, AKeyWithControlCharactersIsRefusedUnsent) {
    Sandbox box;
    const std::string p = std::to_string(box.stub.port());
    const std::string refused =
        "The service key given to quenlo-say holds a control character, which no key of Tallowby "
        "has.\n";
    struct Case {
        std::string name;
        std::vector<std::string> words;
        Env env;
        int code;
        std::string err;
    };
    // Port and key are both set, because a key alone in the environment is ignored and its content
    // would then not be tested.
    Env by_env = box.env();
    by_env["QUENLO_PORT"] = p;
    by_env["QUENLO_KEY"] = "k\r\nX-Injected: 1";
    Env tab_env = by_env;
    tab_env["QUENLO_KEY"] = "\tk";
    const Case cases[] = {
        {"--key with CR LF",
         {"--port", p, "--key", "k\r\nX-Injected: 1", "hi"},
         box.env(),
         1,
         refused},
        {"--key with LF", {"--port", p, "--key", "k\n", "--stdin"}, box.env(), 1, refused},
        {"--key with DEL", {"--port", p, "--key", "k\x7f", "hi"}, box.env(), 1, refused},
        {"QUENLO_KEY with CR LF", {"hi"}, by_env, 1, refused},
        {"QUENLO_KEY with a tab", {"hi"}, tab_env, 1, refused},
        {"--out", {"--port", p, "--key", "k\r", "--out", "a.wav", "hi"}, box.env(), 1, refused},
        // A hook is silent whatever happens; the refusal is in the log.
        {"a hook", {"--port", p, "--key", "k\r\n", "--claude-hook"}, box.env(), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.stub.clear();
        // Every case gets the same input. The hook case needs it, as a Stop event with a message
        // gives the hook something to say and so a reason to use the key.
        const Outcome run = box.say(
            c.words, R"({"hook_event_name":"Stop","last_assistant_message":"Done."})", c.env);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(box.stub.requests().empty());
    }
    // The log names the mode and the variables that were set, but the hook's own input and the key
    // aren't part of what is looked for here.
    EXPECT_NE(box.log().find(" --claude-hook vars=[\"QUENLO_DATA\"]: The service key given"),
              std::string::npos)
        << box.log();
    // Other text in a key is sent as it is.
    box.stub.clear();
    const Outcome run = box.say({"--port", p, "--key", "k\xc3\xa9 y", "hi"});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(box.stub.requests().size(), 1u);
    EXPECT_EQ(header(box.stub.requests()[0], "Authorization"), "Bearer k\xc3\xa9 y");
}

// Without QUENLO_DATA the folder is app.quenlo.studio under the XDG data folder, APPDATA or the
// profile's AppData/Roaming. Each of them holds the same agent.json, so reaching the stub shows
// that the folder was found.
TEST(CompanionClient, DataFolderWithoutQuenloData) {
    Sandbox box;
    const std::string json = slurp(box.data / "agent.json");
    const auto xdg = box.tmp.path / "xdg" / "app.quenlo.studio";
    const auto appdata = box.tmp.path / "roaming" / "app.quenlo.studio";
    const auto profile = box.tmp.path / "profile" / "AppData" / "Roaming" / "app.quenlo.studio";
    for (const auto& d : {xdg, appdata, profile}) {
        std::filesystem::create_directories(d);
        spit(d / "agent.json", json);
    }
    struct Case {
        // This is the run's whole environment and not an addition to the sandbox's, so QUENLO_DATA
        // is absent in every case.
        Env env;
        bool reaches;
    } cases[] = {
        {{{"XDG_DATA_HOME", (box.tmp.path / "xdg").string()}}, true},
        {{{"HOME", (box.tmp.path / "home").string()}}, false},  // ~/.local/share has none
        {{{"APPDATA", (box.tmp.path / "roaming").string()}}, true},
        {{{"USERPROFILE", (box.tmp.path / "profile").string()}}, true},
    };
    for (const auto& c : cases) {
        box.stub.clear();
        const Outcome run = box.say({"hi"}, "", c.env);
        EXPECT_EQ(run.code, c.reaches ? 0 : 1) << run.err;
        EXPECT_EQ(box.stub.requests().size(), c.reaches ? 1u : 0u);
    }
    // An empty Env still counts as given, so the run gets no variables at all. Leaving the
    // argument out would give it the sandbox's environment, with QUENLO_DATA.
    const Outcome none = box.say({"hi"}, "", Env{});
    EXPECT_EQ(none.err,
              "Tallowby isn't set up on this computer (couldn't find the AppData folder).\n");
}

TEST(CompanionClient, StoppedServiceIsReportedAndLogged) {
    Sandbox box;
    const auto port = std::to_string(closed_port());
    const std::string expected =
        "Tallowby isn't running. Start it and try again. (127.0.0.1:" + port +
        ": Connection refused (os error 111))";
    Env env = box.env();
    // Set only to appear in the log: the port and key are given as options, yet the line lists
    // this variable beside QUENLO_DATA.
    env["APPDATA"] = "/nowhere";
    const Outcome run = box.say({"--port", port, "--key", "k", "hello"}, "", env);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, expected + "\n");
    // The match has to cover the whole log and a dot doesn't match a line break, so this also
    // shows that the run wrote exactly one line. The group holds the message as the user saw it,
    // without its newline.
    const std::regex line("[0-9]+ say vars=\\[\"QUENLO_DATA\", \"APPDATA\"\\]: (.*)\n");
    std::smatch m;
    const std::string log = box.log();
    ASSERT_TRUE(std::regex_match(log, m, line)) << log;
    EXPECT_EQ(m[1], expected);

    // The mode word is the first "--" word other than the options, even when it is not the mode.
    Env bare = {{"USERPROFILE", ""}, {"PATH", "/usr/bin"}};
    box.say({"--port", port, "--key", "k", "--stdin"}, "spoken", bare);
    // The log grows by appending, so cutting off the length of the first run's log leaves just the
    // second run's line. USERPROFILE is listed there although it is empty.
    const std::string second = box.log().substr(log.size());
    EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]+ --stdin vars=\\[\"USERPROFILE\"\\]: "
                                                    "Tallowby isn't running.*\n")))
        << second;
}

// With the program closed a hook opens only what names the service and its own log: nothing of
// its callers in /proc and no other file before the connection fails.
TEST(CompanionClient, AHookWithTheServiceDownOpensOnlyWhatNamesItAndTheLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime opens files of its own";
#endif
    Sandbox box;
    const auto port = std::to_string(closed_port());
    // Replaces the stub's port with a closed one, so that the case which reads agent.json fails to
    // connect too.
    spit(box.data / "agent.json", "{\"port\": " + port + ", \"key\": \"k\"}");
    // Resolves symbolic links in the path, as the comparison below is with the exact text of the
    // recorded opens.
    const auto log = fs::canonical(box.bin) / "quenlo-say.log";
    const auto opens = box.tmp.path / "opens";
    struct Case {
        const char* name;
        Env extra;
        std::string opened;
    } cases[] = {
        {"port and key given", {{"QUENLO_PORT", port}, {"QUENLO_KEY", "k"}}, log.string() + "\n"},
        {"agent.json", {}, (box.data / "agent.json").string() + "\n" + log.string() + "\n"},
    };
    for (const auto& c : cases) {
        // Starts each case without a record, so that lines of the case before can't mix in.
        fs::remove(opens);
        Env env = box.env();
        env.insert(c.extra.begin(), c.extra.end());
        preload(env, QUENLO_SAY_RECORD_OPENS);
        env["QUENLO_OPENS_LOG"] = opens.string();
        const Outcome run =
            box.say({"--claude-hook"},
                    R"({"hook_event_name":"Notification","message":"Build done."})", env);
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        // Compares the full list in order: agent.json, where it is needed, comes before the log,
        // and one more open of any other file fails the test.
        EXPECT_EQ(slurp(opens), c.opened) << c.name;
    }
    EXPECT_NE(box.log().find("--claude-hook vars=[\"QUENLO_DATA\"]: Tallowby isn't running."),
              std::string::npos)
        << box.log();
}

// The loader maps the C library and nothing else before main: every other library costs a
// hook's start more than its own work (see the executable's CMakeLists.txt).
TEST(CompanionStart, LoadsNoLibraryButTheCLibrary) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime is loaded as well";
#endif
    TempDir tmp;
    // With this variable set, the glibc loader prints the libraries it would map and exits without
    // running main, as ldd does. The original executable is used, since no data folder or stub is
    // needed.
    const Outcome run =
        run_program({QUENLO_SAY_EXE}, {{"LD_TRACE_LOADED_OBJECTS", "1"}}, "", tmp.path);
    EXPECT_EQ(run.code, 0) << run.err;
    std::set<std::string> loaded;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        // The first word of a line is enough: "libc.so.6 => /lib/..." gives libc.so.6, and for the
        // loader, listed by its path, filename() leaves ld-linux-x86-64.so.2. The vdso is mapped
        // by the kernel and isn't a library file.
        if (words >> name && !name.starts_with("linux-vdso"))
            loaded.insert(fs::path(name).filename().string());
    }
    EXPECT_EQ(loaded, (std::set<std::string>{"libc.so.6", "ld-linux-x86-64.so.2"})) << run.out;
}

TEST(CompanionClient, StdinIsSaidWholeAndBadUtf8IsNothing) {
    Sandbox box;
    // Line breaks, including the final one, must arrive unchanged in the text. Input that isn't
    // UTF-8 is treated like empty text: no request, and no failure either.
    Outcome run = box.say({"--stdin"}, "line one\r\nline two\n");
    EXPECT_EQ(run.code, 0);
    ASSERT_EQ(box.stub.requests().size(), 1u);
    EXPECT_EQ(Stub::body(box.stub.requests()[0])["text"], "line one\r\nline two\n");
    box.stub.clear();
    run = box.say({"--stdin"}, "bad \xff bytes");
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(box.stub.requests().empty());
}

// Runs the companion with a pipe on standard input that `feed` writes to and closes, and answers
// how the run went and how many bytes the companion took before it ended or 60 s passed.
struct FedRun {
    Outcome run;
    std::size_t taken = 0;
    // True only when the companion exited by itself; a run ended by a signal, such as the kill
    // after 60 s, leaves it false.
    bool ended = false;
};
FedRun run_fed(Sandbox& box, const std::vector<std::string>& words, const Env& env,
               const std::function<void(int)>& feed) {
    FedRun r;
    int in[2], out[2];
    // Close-on-exec leaves the companion only the two ends copied to 0 and 2. If it kept a write
    // end of its own input, it would not see the end of that input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
    r.run.pid = ::fork();
    if (r.run.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 2);
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.push_back(const_cast<char*>(box.exe.c_str()));
        for (const auto& w : words) args.push_back(const_cast<char*>(w.c_str()));
        args.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The companion's end of the pipe closes when it ends: writes then fail.
    ::signal(SIGPIPE, SIG_IGN);
    // Feeding needs its own thread: a write blocks once the pipe is full, while this thread has to
    // watch for the companion's end and the time limit.
    std::thread feeder([&] { feed(in[1]); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // Asks without blocking every 10 ms, so that a companion that keeps reading can be killed when
    // the time is up.
    while (::waitpid(r.run.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(r.run.pid, SIGKILL);
            ::waitpid(r.run.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.ended = WIFEXITED(status);
    r.run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Joined only after the companion has ended: its read end is then gone, so a write that was
    // blocked fails and the feeder returns.
    feeder.join();
    // Standard error is read only after the end of the run, so what the companion writes there has
    // to fit in the pipe's buffer. Standard output isn't collected, and run.out stays empty.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) r.run.err.append(buffer, n);
    ::close(out[0]);
    return r;
}

// Writes `bytes`, or without end when `bytes` is none, until the reader goes; then closes and
// counts what was taken.
std::function<void(int)> writer(std::size_t& taken, std::optional<std::size_t> bytes) {
    // The count is held by reference and has to outlive the run. run_fed joins the feeder before
    // it returns, so the caller may read the count right after that.
    return [&taken, bytes](int fd) {
        const std::string chunk(64 * 1024, 'a');
        taken = 0;
        while (!bytes || taken < *bytes) {
            // Keeps the last write from passing the wanted size: 100000 bytes go as 65536 and then
            // 34464.
            const std::size_t size = bytes ? std::min(chunk.size(), *bytes - taken) : chunk.size();
            const auto n = ::write(fd, chunk.data(), size);
            if (n <= 0) break;
            // Counts what the pipe accepted, which can be more than the companion has read, by as
            // much as the pipe's buffer holds.
            taken += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
}

// Writes `input` until the reader goes; then closes and counts what was taken.
std::function<void(int)> text_writer(std::size_t& taken, const std::string& input) {
    // Refers to the caller's string without copying it, so the string has to live until the feeder
    // is done.
    return [&taken, &input](int fd) {
        taken = 0;
        while (taken < input.size()) {
            // A write may take only part of the text, so each round goes on from the bytes already
            // taken.
            const auto n = ::write(fd, input.data() + taken, input.size() - taken);
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
}

// A text one byte over the limit whose last byte cuts a character: cut at the limit it would be
// whole again, yet it is refused whole and nothing is sent, for speech and for --out alike.
TEST(CompanionClient, AnOverLongStdinEndingInACutCharacterIsRefusedWhole) {
    Sandbox box;
    const std::string too_long =
        fmt::format("The text is too long for Tallowby: it takes at most {} bytes.\n", kTextLimit);
    // Both inputs are kTextLimit + 1 bytes long. The first ends in the lone first byte of a
    // two-byte character, the second in a whole character that lies across the limit.
    const std::string inputs[] = {std::string(kTextLimit, 'a') + "\xc3",
                                  std::string(kTextLimit - 1, 'a') + "\xc3\xa9"};
    // The last command has no words and no --stdin, and it still takes its text from standard
    // input, so the limit applies there too.
    const std::vector<std::string> commands[] = {
        {"--stdin"}, {"--out", "a.wav", "--stdin"}, {"--out", "a.wav"}};
    for (const auto& words : commands) {
        for (const auto& input : inputs) {
            SCOPED_TRACE(fmt::format("{} words, ending {:02x}", words.size(),
                                     static_cast<unsigned char>(input.back())));
            box.stub.clear();
            const Outcome run = box.say(words, input);
            EXPECT_EQ(run.code, 1);
            // The length decides before the encoding does: bad UTF-8 within the limit would end in
            // silence with code 0, but here the user must be told that the text is too long.
            EXPECT_EQ(run.err, too_long);
            EXPECT_TRUE(box.stub.requests().empty());
        }
    }
}

// Two limits are at work: one on the text as given and one on the request after escaping. A text
// can pass the first and fail the second, and the two messages differ so that the user knows which
// one was hit.
TEST(CompanionClient, StdinIsBoundedAndReadOnlyOnceTheServiceIsFound) {
    Sandbox box;
    const std::string refused = "Tallowby isn't running. Start it and try again. (127.0.0.1:";
    // The limit the user is told is the one on the text they give.
    const std::size_t limit = kTextLimit;
    const std::string too_long =
        fmt::format("The text is too long for Tallowby: it takes at most {} bytes.\n", limit);
    const std::string escaped_too_long =
        "The request is too long for Tallowby: its text, written out with quotes, backslashes and "
        "control characters escaped, comes to more than the 1 MiB it takes.\n";
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string name;
        bool service_up;
        std::optional<std::string> input;  // none: endless
        int code;
        std::string err;
        bool sent;
    } cases[] = {
        // A stopped program is told at once, with the input still open and unread.
        {"service down, endless input", false, std::nullopt, 1, refused, false},
        {"endless input", true, std::nullopt, 1, too_long, false},
        {"one byte over", true, std::string(limit + 1, 'a'), 1, too_long, false},
        // Cut at the limit, its last character would be half a character, and the text empty.
        {"one byte over, its last character cut short", true, std::string(limit - 1, 'a') + e_acute,
         1, too_long, false},
        {"1 MiB less 64 bytes", true, std::string(kServiceBodyLimit - 64, 'a'), 1, too_long, false},
        {"exactly the limit, ending in a character of two bytes", true,
         std::string(limit - 2, 'a') + e_acute, 0, "", true},
        {"within the limit", true, std::string(limit - 1000, 'a') + "\n", 0, "", true},
        // Escaped, a text of quotes within the limit is twice as long as the body may be.
        {"quotes up to the limit", true, std::string(limit, '"'), 1, escaped_too_long, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.stub.clear();
        Env env = box.env();
        if (!c.service_up) {
            // Uses the environment pair, which leaves the sandbox's agent.json pointing at the
            // stub for the cases that follow.
            env["QUENLO_PORT"] = std::to_string(closed_port());
            env["QUENLO_KEY"] = "k";
        }
        std::size_t taken = 0;
        const FedRun fed = run_fed(box, {"--stdin"}, env,
                                   c.input ? text_writer(taken, *c.input) : writer(taken, {}));
        ASSERT_TRUE(fed.ended) << "still reading after 60 s";
        EXPECT_EQ(fed.run.code, c.code);
        // An expected text that ends in a newline is the whole message. The one for the stopped
        // service gives only its start, because what follows holds a port that differs from run to
        // run.
        if (c.err.ends_with("\n")) {
            EXPECT_EQ(fed.run.err, c.err);
        } else {
            EXPECT_TRUE(fed.run.err.starts_with(c.err)) << fed.run.err;
        }
        const auto requests = box.stub.requests();
        ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(Stub::body(requests[0])["text"], *c.input);
        }
        // What the pipe holds beyond the companion's reads is at most its buffer.
        if (!c.input) {
            // The endless input shows that reading stops soon after the limit. The 2 MiB on top
            // leave room for the pipe's buffer and the companion's own reads.
            EXPECT_LT(taken, limit + 2 * 1024 * 1024) << "bytes written to it";
        }
        if (!c.service_up) {
            // Tighter than the bound above, as it doesn't include the text limit: with no service
            // the input should stay unread, apart from what the pipe itself takes in.
            EXPECT_LT(taken, 2u * 1024 * 1024) << "bytes written to it";
        }
    }
    // Words on the command line are held to the same limit (each word at most 128 KiB, as the
    // system takes them).
    box.stub.clear();
    // Nine words of 120000 bytes and the eight spaces between them come to 1080008 bytes, more
    // than 1 MiB (1048576), while each word stays below the system's 131072.
    const std::vector<std::string> long_words(9, std::string(120'000, 'a'));
    const Outcome words = box.say(long_words);
    EXPECT_EQ(words.code, 1);
    EXPECT_EQ(words.err, too_long);
    EXPECT_TRUE(box.stub.requests().empty());
}

TEST(CompanionClient, PidsFollowAChainOfShells) {
    Sandbox box;
    // Each shell runs something after the companion, so it stays the companion's parent.
    const std::string inner = "'" + box.exe.string() + "' chained; true";
    const Outcome run = run_program({"/bin/sh", "-c", "/bin/sh -c \"" + inner + "\"; true"},
                                    box.env(), "", box.tmp.path);
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(box.stub.requests().size(), 1u);
    const Json pids = Stub::body(box.stub.requests()[0])["pids"];
    // The companion, the inner shell, the outer shell (our child), this test.
    ASSERT_GE(pids.size(), 4u) << pids.dump();
    EXPECT_LE(pids.size(), 16u);
    // The list runs from the companion outwards, so index 2 is the outer shell. Its pid is known
    // because run_program started that shell itself, whereas the pids of the inner shell and the
    // companion aren't known here.
    EXPECT_EQ(pids[2], run.pid);
    EXPECT_EQ(pids[3], ::getpid());
    std::set<std::uint64_t> distinct;
    for (const auto& p : pids) distinct.insert(p.get<std::uint64_t>());
    // A repeated pid would mean that the walk up the parents went round in a circle or counted a
    // process twice.
    EXPECT_EQ(distinct.size(), pids.size());
}

}  // namespace
}  // namespace quenlo::say
