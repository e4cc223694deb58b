// The local speech service in process, on the scripted engine, loaded by a libcurl multi client:
// /health at 50 connections at once (p99 goal < 5 ms), the pcm speech route for 200 characters,
// the service's threads while 200 connections are open, and /health and the speech route while
// 200 other connections trickle their heads, or while 300 and 1,000 refused clients keep complete
// heads open (goal: within 2x of the same figures without them). A small epoll client, which costs
// the client far less per request, measures one client's /health and 50 and 200 at once beside
// nginx serving the same answer (bench/service_compare.sh starts nginx and runs those pairs).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/qwen/qwen_fake.h"
#include "platform/system/memory.h"

namespace quenlo {
namespace {

const std::string kKey = "qn-0123456789abcdef0123456789abcdef0123456789abcdef";

// One application with the service running on a free port, for the whole program.
struct Service {
    Service() : app("service_bench") {
        setenv("QUENLO_AUDIO", "null", 1);
        script_voice_ref();
        app.state().engine_state.replace(EngineReady{fake_engine()});
        const float emb[] = {0.25f, -0.5f};
        const std::int32_t codes[32] = {};
        qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
        auto voice = app.state().voices.create(
            *fake_engine(), "Anna", std::vector<float>(2400, 0.1f), "Some words.", "own");
        app.state().settings.lock()->active_voice = voice->meta.id;
        app.state().settings.lock()->agents_enabled = true;
        handle.emplace(
            AppHandle{app.state(), sink, [](std::string_view s) { return std::string(s); }, {}});
        auto free = platform::HttpServer::bind_local(0);
        app.state().agent.replace(AgentInfo{(*free)->port(), kKey});
        free->reset();
        (void)set_agent_service(*handle, true);
        port = app.state().agent.copy().port;
    }
    TestApp app;
    RecordingSink sink;
    std::optional<AppHandle> handle;
    std::uint16_t port = 0;
};

Service& service() {
    static Service* s = new Service;  // lives until the process ends, like the program's
    return *s;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The reference: Debian's cpp-httplib answering the same /health body on its own thread pool.
std::uint16_t reference_port() {
    static std::uint16_t port = [] {
        auto* server = new httplib::Server;
        server->Get("/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"ok":true,"app":"Quenlo"})", "application/json");
        });
        const int p = server->bind_to_any_port("127.0.0.1");
        std::thread([server] { server->listen_after_bind(); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return static_cast<std::uint16_t>(p);
    }();
    return port;
}

// Runs `count` requests at once; the wall time of each, in ms.
std::vector<double> burst(int count, const std::string& path, const std::string& body,
                          std::uint16_t port = 0) {
    CURLM* multi = curl_multi_init();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port ? port : service().port) + path;
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + kKey).c_str());
    std::vector<CURL*> easies;
    std::vector<std::chrono::steady_clock::time_point> started(count);
    std::vector<double> ms(count, 0);
    for (int i = 0; i < count; ++i) {
        CURL* e = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);  // one request per connection, as ours
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // no signal handler swapped around each call
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        if (!body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        }
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
        started[i] = std::chrono::steady_clock::now();
    }
    int running = count;
    // Transfers that ended get their time; one the last perform ended is read after the loop.
    auto note_done = [&] {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            void* p = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
            const int i = static_cast<int>(reinterpret_cast<intptr_t>(p));
            ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started[i])
                        .count();
        }
    };
    while (running > 0) {
        curl_multi_perform(multi, &running);
        note_done();
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    note_done();
    for (CURL* e : easies) {
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
    }
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    return ms;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

// `total` GET requests for `path` with at most `concurrency` connections open at once, one request
// per connection, from one thread on non-blocking sockets and epoll. Each request's time runs from
// its connect to the server's close after the answer, in ms; `failed` counts answers other than
// 200.
std::vector<double> epoll_load(std::uint16_t port, const std::string& path, int concurrency,
                               int total, int& failed) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    struct Conn {
        int fd = -1;
        std::chrono::steady_clock::time_point start;
        bool sent = false;
        std::string answer;
    };
    std::vector<Conn> conns(total);
    std::vector<double> ms;
    ms.reserve(total);
    failed = 0;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int started = 0, finished = 0;
    auto start_one = [&] {
        Conn& c = conns[started];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        c.start = std::chrono::steady_clock::now();
        (void)::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<std::uint32_t>(started);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++started;
    };
    auto finish = [&](Conn& c, bool ok) {
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.start)
                .count());
        if (!ok || !c.answer.starts_with("HTTP/1.1 200 ")) ++failed;
        ::close(c.fd);
        c.answer.clear();
        c.answer.shrink_to_fit();
        ++finished;
        if (started < total) start_one();
    };
    while (started < std::min(concurrency, total)) start_one();
    epoll_event events[256];
    char buf[16384];
    while (finished < total) {
        const int n = ::epoll_wait(ep, events, 256, 5000);
        if (n <= 0) break;  // nothing for five seconds: the rest count as lost
        for (int k = 0; k < n; ++k) {
            Conn& c = conns[events[k].data.u32];
            if (!c.sent) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(request.size())) {
                    finish(c, false);
                    continue;
                }
                c.sent = true;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = events[k].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                continue;
            }
            for (;;) {
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.answer.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == 0)
                    finish(c, true);
                else if (errno != EAGAIN && errno != EWOULDBLOCK)
                    finish(c, false);
                break;
            }
        }
    }
    failed += total - finished;
    ::close(ep);
    return ms;
}

// Bursts of `range 0` connections at once from the epoll client, the goal's figure: libcurl's
// setup of each transfer costs the client more than the server spends on the answer, so a burst
// from curl measures mostly curl (`range 1` = 1 for one curl multi handle, shown beside it).
void BM_Health(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const bool curl = state.range(1) == 1;
    service();
    std::vector<double> all;
    int failed_all = 0;
    for (auto _ : state) {
        int failed = 0;
        auto ms = curl ? burst(connections, "/health", "", 0)
                       : epoll_load(service().port, "/health", connections, connections, failed);
        failed_all += failed;
        all.insert(all.end(), ms.begin(), ms.end());
    }
    if (failed_all > 0) state.SkipWithError("requests failed");
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_Health)
    ->ArgNames({"connections", "curl"})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_HealthReference(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const std::uint16_t port = reference_port();
    std::vector<double> all;
    for (auto _ : state) {
        auto ms = burst(connections, "/health", "", port);
        all.insert(all.end(), ms.begin(), ms.end());
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_HealthReference)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A steady 50 open at once over 2,000 requests (as `ab -c 50`).
void BM_HealthEpoll(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int total = static_cast<int>(state.range(1));
    service();
    std::vector<double> all;
    int failed_all = 0;
    for (auto _ : state) {
        int failed = 0;
        auto ms = epoll_load(service().port, "/health", connections, total, failed);
        failed_all += failed;
        all.insert(all.end(), ms.begin(), ms.end());
    }
    if (failed_all > 0) state.SkipWithError("requests failed");
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_HealthEpoll)->Args({50, 2000})->Unit(benchmark::kMillisecond)->UseRealTime();

// The port of an nginx serving the same /health answer, from QUENLO_NGINX_PORT (0: none).
std::uint16_t nginx_port() {
    const char* p = std::getenv("QUENLO_NGINX_PORT");
    return p ? static_cast<std::uint16_t>(std::atoi(p)) : 0;
}

// Ours beside nginx: each iteration runs 2,000 /health requests at `range 0` connections at once
// against both, the first alternating, one request per connection on both sides. p50 and p99 of
// every request of each side, their ratios (ours / nginx), and the median of the per-iteration
// ratios of the p50s with quartiles.
void BM_HealthBesideNginx(benchmark::State& state) {
    const std::uint16_t nginx = nginx_port();
    if (nginx == 0) {
        state.SkipWithError("no nginx: run bench/service_compare.sh");
        return;
    }
    const int connections = static_cast<int>(state.range(0));
    constexpr int kTotal = 2000;
    service();
    std::vector<double> ours, theirs, ratios;
    int failed_all = 0, round = 0;
    for (auto _ : state) {
        std::vector<double> o, t;
        for (int side = 0; side < 2; ++side) {
            const bool ours_now = (side == 0) == (round % 2 == 0);
            int failed = 0;
            auto ms = epoll_load(ours_now ? service().port : nginx, "/health", connections, kTotal,
                                 failed);
            failed_all += failed;
            (ours_now ? o : t) = std::move(ms);
        }
        ++round;
        ratios.push_back(percentile(o, 0.5) / percentile(t, 0.5));
        ours.insert(ours.end(), o.begin(), o.end());
        theirs.insert(theirs.end(), t.begin(), t.end());
    }
    if (failed_all > 0) state.SkipWithError("requests failed");
    state.counters["ours_p50_ms"] = percentile(ours, 0.50);
    state.counters["ours_p99_ms"] = percentile(ours, 0.99);
    state.counters["nginx_p50_ms"] = percentile(theirs, 0.50);
    state.counters["nginx_p99_ms"] = percentile(theirs, 0.99);
    state.counters["p50_ratio"] = percentile(ours, 0.50) / percentile(theirs, 0.50);
    state.counters["p99_ratio"] = percentile(ours, 0.99) / percentile(theirs, 0.99);
    state.counters["ratio"] = percentile(ratios, 0.50);
    state.counters["ratio_p25"] = percentile(ratios, 0.25);
    state.counters["ratio_p75"] = percentile(ratios, 0.75);
}
BENCHMARK(BM_HealthBesideNginx)
    ->Arg(1)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SpeechPcm(benchmark::State& state) {
    service();
    std::string text;
    while (text.size() < 200) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(200);
    const std::string body = R"({"input":")" + text + R"(","response_format":"pcm"})";
    std::vector<double> all;
    for (auto _ : state) {
        state.PauseTiming();
        const qt_fake_chunk chunk{2400, 0.1f};
        std::vector<qt_fake_chunk> take(10, chunk);
        qt_fake_push_takes(take.data(), 10, QT_OK, nullptr, 8);
        state.ResumeTiming();
        auto ms = burst(1, "/v1/audio/speech", body);
        all.push_back(ms[0]);
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
}
BENCHMARK(BM_SpeechPcm)->Unit(benchmark::kMillisecond)->UseRealTime();

// `count` connections that send their request head one byte every 200 ms and never finish it;
// one the server drops at its head time limit is opened again.
class Tricklers {
  public:
    Tricklers(int count, std::uint16_t port) : port_(port) {
        for (int i = 0; i < count; ++i) fds_.push_back(open_one());
        if (count > 0) thread_ = std::thread([this] { trickle(); });
    }
    ~Tricklers() {
        on_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
    }

  private:
    int open_one() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const std::string start = "GET /health HTTP/1.1\r\nX-Slow: ";
        (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        return fd;
    }
    void trickle() {
        while (on_) {
            for (int& fd : fds_) {
                if (::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
                ::close(fd);
                fd = open_one();
            }
            for (int i = 0; i < 20 && on_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> on_{true};
    std::thread thread_;
};

// `count` local clients without the key that send a complete head declaring a five-byte body,
// never send the body and keep their side open; one the server closes is opened again at once.
class HeldHeads {
  public:
    HeldHeads(int count, std::uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        for (int i = 0; i < count; ++i) open_one();
        if (count > 0) thread_ = std::thread([this] { keep(); });
    }
    ~HeldHeads() {
        on_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
        ::close(epoll_);
    }

  private:
    void open_one() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const std::string head =
            "POST /v1/speak HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nContent-Length: 5\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        fds_.insert(fd);
    }
    void keep() {
        epoll_event events[256];
        char buf[4096];
        while (on_) {
            const int n = ::epoll_wait(epoll_, events, 256, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0 || (r < 0 && errno == EAGAIN)) continue;  // the refusal, read
                fds_.erase(fd);
                ::close(fd);
                open_one();
            }
        }
    }

    std::uint16_t port_;
    int epoll_;
    std::set<int> fds_;
    std::atomic<bool> on_{true};
    std::thread thread_;
};

// One /health request at a time, one connection each, while `range 0` refused clients hold
// complete heads open.
void BM_HealthBesideHeldHeads(benchmark::State& state) {
    service();
    HeldHeads held(static_cast<int>(state.range(0)), service().port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them connected
    std::vector<double> all;
    for (auto _ : state) all.push_back(burst(1, "/health", "")[0]);
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
}
BENCHMARK(BM_HealthBesideHeldHeads)
    ->Arg(0)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pcm speech route for 200 characters while `range 0` refused clients hold complete heads.
void BM_SpeechBesideHeldHeads(benchmark::State& state) {
    service();
    HeldHeads held(static_cast<int>(state.range(0)), service().port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string text;
    while (text.size() < 200) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(200);
    const std::string body = R"({"input":")" + text + R"(","response_format":"pcm"})";
    std::vector<double> all;
    for (auto _ : state) {
        state.PauseTiming();
        const qt_fake_chunk chunk{2400, 0.1f};
        std::vector<qt_fake_chunk> take(10, chunk);
        qt_fake_push_takes(take.data(), 10, QT_OK, nullptr, 8);
        state.ResumeTiming();
        all.push_back(burst(1, "/v1/audio/speech", body)[0]);
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
}
BENCHMARK(BM_SpeechBesideHeldHeads)
    ->Arg(0)
    ->Arg(300)
    ->Arg(1000)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One /health request at a time, one connection each, while `range 0` connections trickle.
void BM_HealthBesideTricklers(benchmark::State& state) {
    service();
    Tricklers tricklers(static_cast<int>(state.range(0)), service().port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them accepted
    std::vector<double> all;
    for (auto _ : state) all.push_back(burst(1, "/health", "")[0]);
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
}
BENCHMARK(BM_HealthBesideTricklers)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pcm speech route for 200 characters while `range 0` connections trickle.
void BM_SpeechBesideTricklers(benchmark::State& state) {
    service();
    Tricklers tricklers(static_cast<int>(state.range(0)), service().port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text;
    while (text.size() < 200) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(200);
    const std::string body = R"({"input":")" + text + R"(","response_format":"pcm"})";
    std::vector<double> all;
    for (auto _ : state) {
        state.PauseTiming();
        const qt_fake_chunk chunk{2400, 0.1f};
        std::vector<qt_fake_chunk> take(10, chunk);
        qt_fake_push_takes(take.data(), 10, QT_OK, nullptr, 8);
        state.ResumeTiming();
        all.push_back(burst(1, "/v1/audio/speech", body)[0]);
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
}
BENCHMARK(BM_SpeechBesideTricklers)
    ->Arg(0)
    ->Arg(200)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The service's threads while 200 clients connect at once; the connection cap keeps them near 64.
void BM_Threads200(benchmark::State& state) {
    service();
    std::size_t most = 0;
    for (auto _ : state) {
        std::atomic<bool> on{true};
        std::thread watch([&] {
            while (on) {
                most = std::max(most, agent_service_threads());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        burst(200, "/v1/voices", "");
        on = false;
        watch.join();
    }
    state.counters["max_threads"] = static_cast<double>(most);
}
BENCHMARK(BM_Threads200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quenlo

int main(int argc, char** argv) {
    quenlo::platform::tune_heap_for_audio();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // With `--serve SECONDS` the service stays up for an outside load tool such as ab.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--serve") {
            std::printf("port %u key %s\n", quenlo::service().port, quenlo::kKey.c_str());
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[i + 1])));
        }
    std::_Exit(0);
}
