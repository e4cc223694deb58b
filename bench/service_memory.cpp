// The speech service's resident memory after bursts of speech requests whose clients vanish:
//   service_memory [SECONDS]                 the service in this process, on the scripted engine
//   service_memory PORT KEY PID [SECONDS]    a running studio program's service (service_memory.sh)
// Each of three bursts opens 200 connections that send a keyed POST /v1/audio/speech with an
// agent's reply of some 700 characters (mp3, the default format), waits a second while the first
// ones are synthesised, and resets them all, as agents killed mid-request leave them. After each
// burst, once the service has been quiet for two seconds, it prints the resident size; then again
// SECONDS (default 60) after the last. Goals: bursts two and three within 10 % of the first, and
// the last figure within 25 % of the idle one measured before the first burst.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "platform/net/testing/raw_client.h"
#include "platform/qwen/qwen_fake.h"
#include "platform/system/memory.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;
using testing_net::RawClient;
using testing_net::status_of;

const std::string kKey = "qn-0123456789abcdef0123456789abcdef0123456789abcdef";

// The service in this process on the scripted engine, set up as the program sets up its own.
struct InProcess {
    InProcess() : app("service_memory") {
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
        if (auto on = set_agent_service(*handle, true); !on) {
            std::fprintf(stderr, "service: %s\n", on.error().chain().c_str());
            std::exit(1);
        }
        port = app.state().agent.copy().port;
    }
    TestApp app;
    RecordingSink sink;
    std::optional<AppHandle> handle;
    std::uint16_t port = 0;
};

// Resident size of `pid` in MiB, from /proc.
double resident_mib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// In this process: the C heap's blocks in use and its free memory, in MiB.
std::string heap_figures(bool own) {
    if (!own) return "";
    const struct mallinfo2 m = mallinfo2();
    char out[96];
    std::snprintf(out, sizeof out, "; heap in use %.1f MiB, free in the heap %.1f MiB",
                  (m.uordblks + m.hblkhd) / 1048576.0, m.fordblks / 1048576.0);
    return out;
}

// Processor time of `pid` so far, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : all.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : 0;
}

// Waits until `pid` has used no processor time for two seconds (the service is idle).
void wait_quiet(int pid) {
    long before = cpu_ticks(pid);
    for (int i = 0; i < 120; ++i) {
        std::this_thread::sleep_for(2s);
        const long now = cpu_ticks(pid);
        if (now - before <= 2) return;  // a tick or two: the program's own timers
        before = now;
    }
}

std::string reply_text() {
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "I changed the parser so that it keeps the order of the keys, number " +
                std::to_string(i + 1) + ". ";
    return text;
}

std::string speech_request(std::uint16_t port, const std::string& key) {
    const std::string body = R"({"input":")" + reply_text() + R"("})";
    return "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + key +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void burst(std::uint16_t port, const std::string& key) {
    const std::string request = speech_request(port, key);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send(request);
    }
    std::this_thread::sleep_for(1s);
    for (auto& c : clients) c->abort();
}

}  // namespace
}  // namespace quenlo

int main(int argc, char** argv) {
    using namespace quenlo;
    std::uint16_t port = 0;
    std::string key = kKey;
    int pid = ::getpid();
    int after_seconds = 60;
    std::unique_ptr<InProcess> local;
    if (argc >= 4) {
        port = static_cast<std::uint16_t>(std::atoi(argv[1]));
        key = argv[2];
        pid = std::atoi(argv[3]);
        if (argc >= 5) after_seconds = std::atoi(argv[4]);
    } else {
        if (argc >= 2) after_seconds = std::atoi(argv[1]);
        platform::tune_heap_for_audio();  // as the program does before its threads start
        local = std::make_unique<InProcess>();
        port = local->port;
        // Takes enough for every piece of every burst, each 0.5 s of speech.
        std::vector<qt_fake_chunk> take(5, qt_fake_chunk{2400, 0.1f});
        qt_fake_push_takes(take.data(), 5, QT_OK, nullptr, 100'000);
        qt_fake_set_chunk_delay(5);
    }
    // One answered request first (retried while the engine loads): the figure to come back to is
    // that of a service that has spoken once.
    for (int tries = 0;; ++tries) {
        RawClient warm(port);
        warm.send(speech_request(port, key));
        const std::string answer = warm.read_all(120s);
        if (status_of(answer) == 200) break;
        if (tries == 120) {
            std::fprintf(stderr, "the warm-up request was answered: %s\n",
                         answer.substr(0, 300).c_str());
            return 1;
        }
        std::this_thread::sleep_for(1s);
    }
    wait_quiet(pid);
    const double idle = resident_mib(pid);
    std::printf("idle, after one answered request: %.1f MiB%s\n", idle,
                heap_figures(local != nullptr).c_str());
    std::vector<double> after;
    for (int round = 1; round <= 3; ++round) {
        burst(port, key);
        wait_quiet(pid);
        after.push_back(resident_mib(pid));
        std::printf("after burst %d: %.1f MiB (%+.1f %% of the first burst's)%s\n", round,
                    after.back(), 100.0 * (after.back() / after.front() - 1.0),
                    heap_figures(local != nullptr).c_str());
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(after_seconds));
    const double last = resident_mib(pid);
    std::printf("%d s after the last burst: %.1f MiB (%+.1f %% of idle)%s\n", after_seconds, last,
                100.0 * (last / idle - 1.0), heap_figures(local != nullptr).c_str());
    const bool steady = after[1] <= after[0] * 1.10 && after[2] <= after[0] * 1.10;
    const bool back = last <= idle * 1.25;
    std::printf("goals: bursts within 10 %% of the first: %s; back within 25 %% of idle: %s\n",
                steady ? "yes" : "no", back ? "yes" : "no");
    std::fflush(stdout);
    std::_Exit(steady && back ? 0 : 3);
}
