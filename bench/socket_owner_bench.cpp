// The owner check of a loopback connection's far end (`connection_peer_is_ours`, one question
// to the kernel's socket diagnostics) with no other sockets and with 50,000 open on the machine,
// beside the cost of reading the kernel's whole socket listing (/proc/net/tcp and tcp6) once, which
// is what a check that scans the listing pays on every call. Run it in a network namespace of its
// own (`unshare -n`, with lo up), with a file limit of at least 18,000.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system/socket_owner.h"

namespace {

int listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    return fd;
}

int connect_to(int listening) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&a), &size);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The machine's other sockets: connected pairs, grown to the count asked for. They are held by
// child processes of up to 18,000 each, as one process may hold only so many files; a child ends
// when this process does (its pipe closes).
struct Crowd {
    std::size_t count = 0;
    bool grow_to(std::size_t wanted) {
        while (count < wanted) {
            const std::size_t share = std::min<std::size_t>(18'000, wanted - count);
            int ready[2], hold[2];
            if (::pipe(ready) != 0 || ::pipe(hold) != 0) return false;
            const pid_t pid = ::fork();
            if (pid < 0) return false;
            if (pid == 0) {
                ::close(ready[0]);
                ::close(hold[1]);
                const int listening = listener();
                char made = 1;
                for (std::size_t n = 0; n < share; n += 2) {
                    const int c = connect_to(listening);
                    if (c < 0 || ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
                        made = 0;
                        break;
                    }
                }
                if (::write(ready[1], &made, 1) != 1) ::_exit(1);
                (void)::read(hold[0], &made, 1);
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(hold[0]);
            char made = 0;
            if (::read(ready[0], &made, 1) != 1 || made != 1) return false;
            ::close(ready[0]);
            count += share;
        }
        return true;
    }
};
Crowd& crowd() {
    static Crowd c;
    return c;
}

// The connection checked: the companion's to a service of its own user.
struct Checked {
    int service = listener();
    int client = connect_to(service);
};

Checked& checked() {
    static Checked c;
    return c;
}

// As many files as the hard limit allows.
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_OwnerCheck(benchmark::State& state) {
    if (!crowd().grow_to(static_cast<std::size_t>(state.range(0))))
        return state.SkipWithError("could not open the sockets (file limit?)");
    const int fd = checked().client;
    if (!quenlo::platform::connection_peer_is_ours(fd)) return state.SkipWithError("not ours");
    for (auto _ : state) benchmark::DoNotOptimize(quenlo::platform::connection_peer_is_ours(fd));
    state.counters["sockets"] = static_cast<double>(crowd().count);
}

// The reference: one read of the whole listing, as a scan of it costs at the least.
void BM_ReadWholeListing(benchmark::State& state) {
    if (!crowd().grow_to(static_cast<std::size_t>(state.range(0))))
        return state.SkipWithError("could not open the sockets (file limit?)");
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(path);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            bytes += text.size();
            benchmark::DoNotOptimize(text.data());
        }
    }
    state.counters["sockets"] = static_cast<double>(crowd().count);
    state.counters["tcp_bytes"] = static_cast<double>(bytes);
}

// Fewest sockets first: the crowd only grows.
BENCHMARK(BM_OwnerCheck)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeListing)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerCheck)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeListing)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnerCheck)->Arg(50'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeListing)->Arg(50'000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    raise_file_limit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
