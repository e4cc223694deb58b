// The local speech service in process, on the scripted engine, loaded by a libcurl multi client:
// /health at 50 connections at once (p99 goal < 5 ms), the pcm speech route for 200 characters,
// and the service's threads while 200 connections are open.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/app/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/qwen/qwen_fake.h"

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
        auto voice = app.state().voices.create(*fake_engine(), "Anna",
                                               std::vector<float>(2400, 0.1f), "Some words.", "own");
        app.state().settings.lock()->active_voice = voice->meta.id;
        app.state().settings.lock()->agents_enabled = true;
        handle.emplace(AppHandle{app.state(), sink, [](std::string_view s) { return std::string(s); },
                                 {}});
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
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        if (!body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
        }
        curl_multi_add_handle(multi, e);
        easies.push_back(e);
        started[i] = std::chrono::steady_clock::now();
    }
    int running = count;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        while (CURLMsg* m = curl_multi_info_read(multi, &running)) {
            if (m->msg != CURLMSG_DONE) continue;
            void* p = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
            const int i = static_cast<int>(reinterpret_cast<intptr_t>(p));
            ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started[i])
                        .count();
        }
        curl_multi_perform(multi, &running);
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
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

void BM_Health(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    service();
    std::vector<double> all;
    for (auto _ : state) {
        auto ms = burst(connections, "/health", "");
        all.insert(all.end(), ms.begin(), ms.end());
    }
    state.counters["p50_ms"] = percentile(all, 0.50);
    state.counters["p99_ms"] = percentile(all, 0.99);
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_Health)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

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
