#include "platform/net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/testing/raw_client.h"

namespace quenlo::platform {
namespace {

using namespace std::chrono_literals;
using testing_net::RawClient;
using testing_net::status_of;

// Serves every request on its own thread with `handle` until stopped; counts the threads.
class Served {
  public:
    template <class F>
    Served(HttpLimits limits, F handle) {
        auto bound = HttpServer::bind_local(0, limits);
        EXPECT_TRUE(bound) << bound.error().chain();
        server_ = *bound;
        loop_ = std::thread([this, handle] {
            while (auto r = server_->next()) {
                ++running_;
                std::thread([this, handle, req = std::make_shared<HttpRequest>(std::move(*r))] {
                    handle(*req);
                    --running_;
                }).detach();
            }
        });
    }
    ~Served() {
        server_->stop();
        loop_.join();
        for (int i = 0; i < 600 && running_ > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    std::uint16_t port() const { return server_->port(); }
    HttpServer& server() { return *server_; }

  private:
    std::shared_ptr<HttpServer> server_;
    std::thread loop_;
    std::atomic<int> running_{0};
};

void echo(HttpRequest& r) {
    auto body = r.read_body(1000);
    if (!body) {
        (void)r.respond(413, {{"Content-Type", "application/json"}}, "{}");
        return;
    }
    std::string out = r.method() + "|" + r.target() + "|" +
                      std::string(r.header("x-ONE").value_or("-")) + "|" + *body;
    (void)r.respond(200, {{"Content-Type", "text/plain"}, {"X-B", "2"}}, out);
}

TEST(HttpServer, BusyPortIsRefusedNotShared) {
    auto first = HttpServer::bind_local(0);
    ASSERT_TRUE(first);
    auto second = HttpServer::bind_local((*first)->port());
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain().find("Address already in use"), std::string::npos)
        << second.error().chain();
}

TEST(HttpServer, RequestIsReadRawAndAnsweredOnce) {
    Served s({}, echo);
    RawClient c(s.port());
    ASSERT_TRUE(c.connected());
    c.send(
        "POST /a%2Fb/../c?x=1 HTTP/1.1\r\nHost: h\r\nX-One:  first \r\nx-one: second\r\n"
        "Content-Length: 5\r\n\r\nhello");
    std::string answer = c.read_all();
    EXPECT_EQ(status_of(answer), 200) << answer;
    // Headers in the order given, then the length and the close.
    EXPECT_NE(answer.find("Content-Type: text/plain\r\nX-B: 2\r\nContent-Length: 32\r\n"
                          "Connection: close\r\n\r\n"),
              std::string::npos)
        << answer;
    EXPECT_TRUE(answer.ends_with("POST|/a%2Fb/../c?x=1|first|hello")) << answer;
}

TEST(HttpServer, HeadGetsTheLengthWithoutTheBody) {
    Served s({}, echo);
    RawClient c(s.port());
    c.send("HEAD /h HTTP/1.1\r\n\r\n");
    std::string answer = c.read_all();
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_TRUE(answer.ends_with("Content-Length: 10\r\nConnection: close\r\n\r\n")) << answer;
}

TEST(HttpServer, OversizedBodyIsRefusedUnread) {
    Served s({}, echo);
    RawClient c(s.port());
    // The declared length is over the limit: the answer comes without a byte of the body.
    c.send("POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\n");
    std::string answer = c.read_all(3s);
    EXPECT_EQ(status_of(answer), 413) << answer;
}

TEST(HttpServer, TricklingHeadBlocksNobodyAndTimesOut) {
    HttpLimits limits;
    limits.head_time = 600ms;
    Served s(limits, echo);
    RawClient slow(s.port());
    slow.send("GET / HT");
    // Meanwhile another client is served at once.
    const auto t0 = std::chrono::steady_clock::now();
    RawClient quick(s.port());
    quick.send("GET /q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(quick.read_all()), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // The slow head is dropped unanswered at its time limit.
    EXPECT_TRUE(slow.closed_within(3s));
    EXPECT_EQ(slow.read_all(100ms), "");
}

TEST(HttpServer, HeadArrivingByteByByteIsAssembled) {
    Served s({}, echo);
    RawClient c(s.port());
    const std::string request = "POST /p?q HTTP/1.1\r\nX-One: 1\r\nContent-Length: 3\r\n\r\nabc";
    for (char ch : request) {
        c.send(std::string_view(&ch, 1));
        std::this_thread::sleep_for(1ms);
    }
    std::string answer = c.read_all();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(answer.ends_with("POST|/p?q|1|abc")) << answer;
}

TEST(HttpServer, BadHeadsAreDroppedUnanswered) {
    HttpLimits limits;
    limits.max_head_bytes = 1000;
    Served s(limits, echo);
    const std::string big(1200, 'a');
    for (const std::string& head : {
             "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
             "GET / HTTP/1.1\r\nX-Big: " + big,  // too large before its end arrives
             std::string("NONSENSE\r\n\r\n"),
             std::string("GET / HTTP/2\r\n\r\n"),
             std::string("GET  HTTP/1.1\r\n\r\n"),
             std::string("GET / HTTP/1.1\r\nno colon\r\n\r\n"),
             std::string("GET / HTTP/1.1\r\n: empty name\r\n\r\n"),
         }) {
        RawClient c(s.port());
        c.send(head);
        EXPECT_TRUE(c.closed_within(3s)) << head.substr(0, 40);
        EXPECT_EQ(c.read_all(100ms), "") << head.substr(0, 40);
    }
    // A head of exactly the limit is taken.
    const std::string line = "GET / HTTP/1.1\r\nX: ";
    RawClient c(s.port());
    c.send(line + std::string(1000 - line.size(), 'b') + "\r\n\r\n");
    EXPECT_EQ(status_of(c.read_all()), 200);
}

TEST(HttpServer, VanishingClientsCrashNothing) {
    Served s({}, echo);
    for (std::string_view part :
         {"", "GET", "GET / HTTP/1.1\r\n", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nab",
          "NONSENSE\r\n\r\n"}) {
        RawClient c(s.port());
        c.send(part);
        c.close();
    }
    RawClient after(s.port());
    after.send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(after.read_all()), 200);
}

TEST(HttpServer, ManyClientsAreAllAnsweredWithinTheCap) {
    HttpLimits limits;
    limits.max_connections = 8;
    std::atomic<int> inside{0}, most{0};
    Served s(limits, [&](HttpRequest& r) {
        int now = ++inside;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --inside;
        echo(r);
    });
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            RawClient c(s.port());
            c.send("GET /x HTTP/1.1\r\n\r\n");
            if (status_of(c.read_all()) == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, 200);
    EXPECT_LE(most, 8);
}

TEST(HttpServer, StopEndsNextAndClosesTheListenerWithTheLastReference) {
    auto bound = HttpServer::bind_local(0);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = std::move(*bound);
    const std::uint16_t port = server->port();
    std::thread waiter([server] { EXPECT_FALSE(server->next()); });
    std::this_thread::sleep_for(50ms);
    server->stop();
    waiter.join();
    server.reset();
    RawClient c(port);
    EXPECT_FALSE(c.connected());
}

// Counts the threads `serve` starts and how many still run.
struct Starter {
    std::atomic<int> started{0}, running{0};
    HttpServer::ThreadStarter starter() {
        return [this](std::function<void()> body) {
            ++started;
            ++running;
            std::thread([this, body = std::move(body)] {
                body();
                --running;
            }).detach();
            return true;
        };
    }
    void wait_until_none_run() {
        for (int i = 0; i < 600 && running > 0; ++i) std::this_thread::sleep_for(10ms);
    }
};

TEST(HttpServerServe, PoolAnswersEveryoneWithinTheCapAndStartsNoThreadPerRequest) {
    HttpLimits limits;
    limits.max_connections = 8;
    limits.head_time = 800ms;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    std::atomic<int> inside{0}, most{0};
    std::mutex mu;
    std::set<std::thread::id> handlers;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            {
                std::lock_guard lock(mu);
                handlers.insert(std::this_thread::get_id());
            }
            int now = ++inside;
            for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
            }
            std::this_thread::sleep_for(5ms);
            --inside;
            echo(r);
        },
        threads.starter()));
    // One client trickles its head the whole time: it holds no thread.
    RawClient slow(server->port());
    slow.send("GET / HT");
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 200; ++i)
        clients.emplace_back([&] {
            RawClient c(server->port());
            c.send("GET /x HTTP/1.1\r\n\r\n");
            if (status_of(c.read_all()) == 200) ++ok;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, 200);
    EXPECT_LE(most, 8);
    EXPECT_LE(threads.started, 8);
    EXPECT_TRUE(slow.closed_within(3s));
    // The pool stays: a second round is served by the same threads.
    const int after_first = threads.started;
    for (int i = 0; i < 20; ++i) {
        RawClient c(server->port());
        c.send("GET /again HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(c.read_all()), 200);
    }
    EXPECT_EQ(threads.started, after_first);
    EXPECT_LE(handlers.size(), 8u);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
    EXPECT_EQ(threads.running, 0);
}

// Many clients that never finish their heads hold no thread and no place under the cap: a client
// with a whole head is answered at once, and each slow head is dropped at its time limit.
TEST(HttpServerServe, TwoHundredTricklingHeadsHoldNoPlaceUnderTheCap) {
    HttpLimits limits;
    limits.max_connections = 4;
    limits.head_time = 2s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(server, echo, threads.starter()));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /slow HTTP/1.1\r\nHo");
    }
    std::this_thread::sleep_for(100ms);
    for (auto& c : slow) c->send("s");  // still trickling
    for (int round = 0; round < 10; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        RawClient quick(server->port());
        quick.send("GET /q HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(quick.read_all(5s)), 200) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << round;
    }
    EXPECT_LE(threads.started, 4);
    for (auto& c : slow) {
        EXPECT_TRUE(c->closed_within(5s));
        EXPECT_EQ(c->read_all(10ms), "");
    }
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// When the room for heads is full, the oldest head still arriving gives way to a new connection.
TEST(HttpServerServe, AFullWaitingRoomDropsTheOldestSlowHead) {
    HttpLimits limits;
    limits.max_waiting = 8;
    limits.head_time = 20s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(server, echo, threads.starter()));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<RawClient>(server->port()));
        slow.back()->send("GET /slow HTTP/1.1\r\n");
        std::this_thread::sleep_for(5ms);  // accepted in this order
    }
    RawClient quick(server->port());
    quick.send("GET /q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(quick.read_all(5s)), 200);
    // Twenty slow heads and one more connection through a room of eight: the first thirteen were
    // dropped long before their time limit, the last seven still wait.
    for (int i = 0; i < 20; ++i) {
        if (i < 13)
            EXPECT_TRUE(slow[i]->closed_within(2s)) << i;
        else
            EXPECT_FALSE(slow[i]->closed_within(10ms)) << i;
    }
    // A head completed late is still answered.
    slow.back()->send("\r\n");
    EXPECT_EQ(status_of(slow.back()->read_all(5s)), 200);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// Complete heads beyond the connection cap wait for a place; none is lost.
TEST(HttpServerServe, CompleteHeadsWaitForAPlaceUnderTheCap) {
    HttpLimits limits;
    limits.max_connections = 1;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            if (r.target() == "/first") {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return release; });
            }
            echo(r);
        },
        threads.starter()));
    RawClient first(server->port());
    first.send("GET /first HTTP/1.1\r\n\r\n");
    std::vector<std::unique_ptr<RawClient>> later;
    for (int i = 0; i < 5; ++i) {
        later.push_back(std::make_unique<RawClient>(server->port()));
        later.back()->send("GET /later HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->open_connections(), 1u);
    EXPECT_EQ(later[0]->read_all(10ms), "");
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(status_of(first.read_all()), 200);
    for (auto& c : later) EXPECT_EQ(status_of(c->read_all()), 200);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

TEST(HttpServerServe, StopClosesTheListenerAndRequestsInProgressAreStillAnswered) {
    auto bound = HttpServer::bind_local(0);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    const std::uint16_t port = server->port();
    Starter threads;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            {
                std::unique_lock lock(mu);
                entered = true;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            }
            echo(r);
        },
        threads.starter()));
    RawClient busy(port);
    busy.send("GET /slow HTTP/1.1\r\n\r\n");
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    server->stop();
    server.reset();
    // The idle threads let go of the listener at once: the port refuses, and can be bound again.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        RawClient c(port);
        refused = !c.connected();
        if (!refused) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(refused);
    auto again = HttpServer::bind_local(port);
    EXPECT_TRUE(again) << again.error().chain();
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(status_of(busy.read_all()), 200);
    threads.wait_until_none_run();
    EXPECT_EQ(threads.running, 0);
}

TEST(HttpServerServe, AFullyReadRequestFreesItsThreadWithoutWaitingForTheClientsClose) {
    HttpLimits limits;
    limits.max_connections = 1;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(server, echo, threads.starter()));
    // Both read to their end; each client keeps its socket open after the answer.
    for (std::string_view request :
         {"GET /a HTTP/1.1\r\n\r\n", "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}) {
        RawClient first(server->port());
        first.send(request);
        EXPECT_EQ(status_of(first.read_all()), 200);
        const auto t0 = std::chrono::steady_clock::now();
        RawClient second(server->port());
        second.send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(second.read_all()), 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << request;
    }
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

TEST(HttpServerServe, ASilentConnectionHoldsNoThread) {
    HttpLimits limits;
    limits.max_connections = 1;
    limits.head_time = 3s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(server, echo, threads.starter()));
    RawClient silent(server->port());
    ASSERT_TRUE(silent.connected());
    std::this_thread::sleep_for(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    RawClient quick(server->port());
    quick.send("GET /q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(quick.read_all()), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Still bound by the head's time limit once it is taken.
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_EQ(silent.read_all(100ms), "");
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// A serving thread that answers without reading a declared body, or whose client does not read the
// answer, is free again at once: the head reader lingers and sends the rest.
TEST(HttpServerServe, AnswersLeftUnreadOrUntakenHoldNoServingPlace) {
    HttpLimits limits;
    limits.max_connections = 1;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    const std::string big(8u << 20, 'b');
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            if (r.target() == "/big")
                (void)r.respond(200, {}, big);
            else
                (void)r.respond(401, {}, "no");  // the body is never read
        },
        threads.starter()));
    // Before, each held client kept the one thread for 2 s (a linger) or 30 s (an answer not
    // read); the bound below is loose for a busy machine.
    struct Case {
        std::string request;
        int status;
        int clients;
    };
    const Case cases[] = {
        {"POST /refused HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 401, 5},     // body never sent
        {"POST /refused HTTP/1.1\r\nContent-Length: 50\r\n\r\nab", 401, 5},  // body cut short
        {"GET /big HTTP/1.1\r\n\r\n", 200, 3},  // 8 MiB the client does not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < c.clients; ++i) {
            held.push_back(std::make_unique<RawClient>(server->port()));
            held.back()->send(c.request);
        }
        std::this_thread::sleep_for(100ms);
        const auto t0 = std::chrono::steady_clock::now();
        RawClient next(server->port());
        next.send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_of(next.read_all(10s)), 401);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // Each held client still gets its whole answer when it reads.
        std::string answer = held.front()->read_all(10s);
        EXPECT_EQ(status_of(answer), c.status);
        if (c.status == 200) {
            EXPECT_TRUE(answer.ends_with(big.substr(0, 100))) << answer.size();
        }
    }
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// A complete head that no serving thread takes in time is answered 503 by the head reader: not
// before its time, and not long after it (the bound holds on a busy machine and fails when the
// wait is four times the limit).
TEST(HttpServerServe, ACompleteHeadWaitsForAThreadOnlySoLong) {
    HttpLimits limits;
    limits.max_connections = 1;
    limits.queue_time = 1s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            if (r.target() == "/first") {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return release; });
            }
            echo(r);
        },
        threads.starter()));
    RawClient first(server->port());
    first.send("GET /first HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    RawClient later(server->port());
    const auto t0 = std::chrono::steady_clock::now();
    later.send("GET /later HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(later.read_all(10s)), 503);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, limits.queue_time);
    EXPECT_LT(waited, 3 * limits.queue_time);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(status_of(first.read_all()), 200);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// The triage answers on the head reader: with the only serving thread held, a thousand refused
// clients that keep their side open and one whose body trickles are all answered, and what the
// triage leaves goes to the pool.
TEST(HttpServerServe, TriageAnswersWithoutAServingThread) {
    HttpLimits limits;
    limits.max_connections = 1;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            if (r.target() == "/hold") {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return release; });
            }
            echo(r);
        },
        threads.starter(),
        [](const HttpHead& head) -> std::optional<HttpAnswer> {
            if (head.header("X-Pass")) return std::nullopt;
            return HttpAnswer{401, {{"X-T", "1"}}, head.method + " " + head.target};
        }));
    RawClient hold(server->port());
    hold.send("GET /hold HTTP/1.1\r\nX-Pass: 1\r\n\r\n");
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 1000; ++i) {
        refused.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(refused.back()->connected()) << i;
        refused.back()->send("POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    }
    RawClient trickle(server->port());
    trickle.send("POST /t HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
        trickle.send("x");
        std::this_thread::sleep_for(20ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& c : {refused.front().get(), refused.back().get(), &trickle}) {
        std::string answer = c->read_all(100ms);
        while (!answer.ends_with(" /r") && !answer.ends_with(" /t") &&
               std::chrono::steady_clock::now() - t0 < 5s)
            answer += c->read_all(100ms);
        EXPECT_EQ(status_of(answer), 401) << answer;
        EXPECT_NE(answer.find("X-T: 1\r\nContent-Length: "), std::string::npos) << answer;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(server->open_connections(), 1u);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(hold.read_all().ends_with("GET|/hold|-|")) << "passed to the pool";
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// After an answer to a request whose body was not read, the connection lingers for its time and
// no longer: bytes the client sends meanwhile are taken (no reset, so the client keeps its
// answer), and the first bytes after the linger's end are reset. Both sides of the bound are
// timed; it holds on a busy machine and fails when the linger lasts ten times its limit.
TEST(HttpServerServe, ALingerLastsItsTimeAndNoLonger) {
    HttpLimits limits;
    limits.linger_time = 1s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(
        server, [](HttpRequest& r) { (void)r.respond(401, {}, "no"); }, threads.starter()));
    RawClient c(server->port());
    const auto t0 = std::chrono::steady_clock::now();
    c.send("POST /refused HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(status_of(c.read_all(10s)), 401);
    auto reset = c.reset_after(t0, 20s);
    ASSERT_TRUE(reset) << "never closed";
    EXPECT_GE(*reset, limits.linger_time);
    EXPECT_LT(*reset, 3 * limits.linger_time);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// A head that the triage answers before its body was read lingers too: a client that sends its
// body after the answer and reads on meets no reset until the linger's end.
TEST(HttpServerServe, ATriageAnswerBeforeTheBodyLingers) {
    HttpLimits limits;
    limits.linger_time = 1s;
    auto bound = HttpServer::bind_local(0, limits);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    ASSERT_TRUE(HttpServer::serve(server, echo, threads.starter(),
                                  [](const HttpHead&) -> std::optional<HttpAnswer> {
                                      return HttpAnswer{401, {}, "no"};
                                  }));
    RawClient c(server->port());
    const auto t0 = std::chrono::steady_clock::now();
    c.send("POST /r HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    const std::string answer = c.read_all(10s);
    EXPECT_EQ(status_of(answer), 401) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nno")) << answer;
    EXPECT_TRUE(c.send(std::string(1000, 'b')));
    auto reset = c.reset_after(t0, 20s);
    ASSERT_TRUE(reset) << "never closed";
    EXPECT_GE(*reset, limits.linger_time);
    EXPECT_LT(*reset, 3 * limits.linger_time);
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

// A client that has shut only its sending side, as `nc -N` does at the end of its input, is still
// there for its answer; a client whose connection was reset is gone.
TEST(HttpServerServe, OnlyAResetMeansTheClientIsGone) {
    auto bound = HttpServer::bind_local(0);
    ASSERT_TRUE(bound);
    std::shared_ptr<HttpServer> server = *bound;
    Starter threads;
    std::mutex mu;
    std::condition_variable cv;
    bool body_read = false, client_done = false;
    std::optional<bool> gone;
    ASSERT_TRUE(HttpServer::serve(
        server,
        [&](HttpRequest& r) {
            auto body = r.read_body(1000);
            std::unique_lock lock(mu);
            body_read = true;
            cv.notify_all();
            cv.wait(lock, [&] { return client_done; });
            // A reset may take a moment to be seen; a half-close never makes it gone.
            bool g = r.client_gone();
            for (int i = 0; i < 100 && !g && r.target() == "/reset"; ++i) {
                lock.unlock();
                std::this_thread::sleep_for(20ms);
                lock.lock();
                g = r.client_gone();
            }
            gone = g;
            cv.notify_all();
            lock.unlock();
            (void)r.respond(200, {}, body ? *body : "");
        },
        threads.starter()));
    for (std::string_view target : {"/half", "/reset"}) {
        SCOPED_TRACE(target);
        {
            std::lock_guard lock(mu);
            body_read = client_done = false;
            gone.reset();
        }
        RawClient c(server->port());
        c.send("POST " + std::string(target) + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return body_read; }));
        }
        if (target == "/half")
            c.shutdown_write();
        else
            c.abort();
        // The end of the stream, or the reset, has reached the server by now: on the loopback
        // it travels within the call that sends it.
        std::this_thread::sleep_for(50ms);
        {
            std::unique_lock lock(mu);
            client_done = true;
            cv.notify_all();
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return gone.has_value(); }));
            EXPECT_EQ(*gone, target == "/reset");
        }
        if (target == "/half") {
            const std::string answer = c.read_all(10s);
            EXPECT_EQ(status_of(answer), 200) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\nabc")) << answer;
        }
    }
    server->stop();
    server.reset();
    threads.wait_until_none_run();
}

}  // namespace
}  // namespace quenlo::platform
