// A bare TCP client for the tests of the local HTTP server: it sends exactly the bytes given, when
// given, and reads what comes back, so tests can play slow, rude and vanishing clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::testing_net {

class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes, or what came before `limit`.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the server closed the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Shuts the sending side only, as `nc -N` does at the end of its input: the server sees the
    // end of the request and can still answer.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Sends a byte every few milliseconds until the server resets the connection (it sends a
    // reset for bytes that reach a connection it has closed); how long from `since` that took,
    // or none within `limit`. While the server lingers, the bytes are taken without a reset.
    std::optional<std::chrono::milliseconds> reset_after(
        std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0)
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since);
            ::usleep(5'000);
        }
        return std::nullopt;
    }
    // Closes with a reset, as a killed process's socket may go, leaving no TIME_WAIT behind on
    // the local port (which could be one of the service's fixed ports).
    void abort() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The status code of a raw answer ("HTTP/1.1 401 ..."), 0 when there is none.
inline int status_of(std::string_view answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(std::string(answer.substr(9, 3)));
}

}  // namespace quenlo::testing_net
