// The HTTP server's head reader and request reader, over a real loopback connection: the input is
// sent as the client's bytes, then the client shuts its sending side and reads until the server
// closes. A head that parses reaches the handler (or the triage, for /health) exactly as parsed
// and is answered; any other input gets no answer. A body read is the bytes after the head, as
// long as its Content-Length says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_internal.h"
#include "platform/net/http_server.h"
#include "base/fuzz/check.h"

namespace {

using quenlo::fuzz::require;
using quenlo::platform::HttpHead;

// What the handler saw of the last request.
struct Seen {
    bool called = false;
    HttpHead head;
    std::optional<std::string> body;
};
std::mutex seen_mu;
Seen seen;

// The server lives as long as the process.
std::shared_ptr<quenlo::platform::HttpServer> the_server;

std::uint16_t start_server() {
    quenlo::platform::HttpLimits limits;
    limits.head_time = std::chrono::seconds(5);
    limits.body_time = std::chrono::seconds(5);
    limits.linger_time = std::chrono::milliseconds(200);
    auto server = quenlo::platform::HttpServer::bind_local(0, limits);
    require(server.has_value(), "the server binds a port");
    auto handle = [](quenlo::platform::HttpRequest& request) {
        auto body = request.read_body(1 << 20);
        {
            std::lock_guard lock(seen_mu);
            seen.called = true;
            seen.head = request.head();
            seen.body = body ? std::optional<std::string>(*body) : std::nullopt;
        }
        (void)request.respond(body ? 200 : 400, {{"X-Seen", "yes"}},
                              body ? std::string_view(*body) : std::string_view("no body"));
    };
    auto triage = [](const HttpHead& head) -> std::optional<quenlo::platform::HttpAnswer> {
        if (head.target != "/health") return std::nullopt;
        return quenlo::platform::HttpAnswer{200, {}, "ok"};
    };
    require(quenlo::platform::HttpServer::serve(*server, handle, {}, triage).has_value(),
            "the server starts");
    const std::uint16_t port = (*server)->port();
    the_server = std::move(*server);
    return port;
}

// Sends `bytes`, shuts the sending side and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "a client socket");
    timeval limit{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Closed connections wait on both ends of the loopback for a minute; at this rate they can
    // hold every local port for a while. libFuzzer's timer interrupts calls: an interrupted
    // connect goes on by itself.
    for (int tries = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;) {
        if (errno == EINTR) {
            pollfd p{fd, POLLOUT, 0};
            while (::poll(&p, 1, 8000) < 0 && errno == EINTR) {
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            require(error == 0, "the client connects");
            break;
        }
        if (errno != EADDRNOTAVAIL || ++tries == 500)
            std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        require(errno == EADDRNOTAVAIL && tries < 500, "the client connects");
        ::usleep(10'000);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server has closed: it read enough
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        require(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)),
                "the server answers or closes within 8 s");
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // The answer is read to its end: the close resets the connection, so that neither end waits
    // out the closed connection's time and the local ports last.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answer;
}

bool same_head(const HttpHead& a, const HttpHead& b) {
    return a.method == b.method && a.target == b.target && a.headers == b.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A connection with no bytes at all waits for the listener's deferred accept.
    if (size == 0) return 0;
    static const std::uint16_t port = start_server();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        std::lock_guard lock(seen_mu);
        seen = Seen{};
    }
    const std::string answer = exchange(port, input);

    std::optional<HttpHead> expected;
    std::string_view rest;
    if (const auto end = input.find("\r\n\r\n"); end != std::string_view::npos) {
        HttpHead head;
        if (quenlo::platform::detail::parse_head(input.substr(0, end), head)) expected = head;
        rest = input.substr(end + 4);
    }
    std::lock_guard lock(seen_mu);
    if (!expected) {
        require(!seen.called, "a head that does not parse is never handed out");
        require(answer.empty(), "a head that does not parse gets no answer");
        return 0;
    }
    require(answer.starts_with("HTTP/1.1 "), "a head that parses is answered");
    if (expected->target == "/health") {
        require(!seen.called, "the triage's answer keeps the request from the handler");
        require(answer.starts_with("HTTP/1.1 200 OK\r\n"), "the triage's answer is sent");
        return 0;
    }
    require(seen.called, "a head that parses reaches the handler");
    require(same_head(seen.head, *expected), "the handler sees the head as it parses");
    if (seen.body) {
        const auto length = expected->header("Content-Length");
        require(seen.body->size() == (length ? std::stoull(std::string(*length)) : 0),
                "the body is as long as its Content-Length");
        require(rest.substr(0, seen.body->size()) == *seen.body,
                "the body is the bytes after the head");
    }
    return 0;
}
