#include "platform/system/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/system/socket_owner.h"

namespace quenlo::platform {

Result<TcpClient> TcpClient::connect_loopback(std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_error(errno));
    // Owns the descriptor from here on, so the error returns below close it.
    TcpClient client(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno_error(errno));
        pollfd polled{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&polled, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return std::unexpected(errno_error(errno));
        if (ready == 0) return fail("connection timed out");
        // poll reports the socket writable when the attempt has failed as well; SO_ERROR holds the
        // outcome, such as ECONNREFUSED for a port without a listener.
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0)
            return std::unexpected(errno_error(errno));
        if (err != 0) return std::unexpected(errno_error(err));
    }
    // The socket stays non-blocking: every read and write waits in poll, within its limits.
    return client;
}

TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      read_timeout_(other.read_timeout_),
      deadline_(other.deadline_) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        read_timeout_ = other.read_timeout_;
        deadline_ = other.deadline_;
    }
    return *this;
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
}

Status TcpClient::set_read_timeout(std::chrono::milliseconds timeout) {
    // wait_for takes a negative count as no limit, so one must not get in here.
    if (timeout.count() < 0) return fail("a negative time-out");
    read_timeout_ = timeout;
    return {};
}

Status TcpClient::wait_for(short events) {
    using namespace std::chrono;
    const bool reading = (events & POLLIN) != 0;
    for (;;) {
        // -1: no limit. The read time-out counts anew for every wait; the deadline does not.
        long long wait = reading ? read_timeout_.count() : -1;
        bool deadline_first = false;
        if (deadline_ != steady_clock::time_point::max()) {
            const auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
            // A deadline already past gives 0, not a negative number that poll would take as no
            // limit; data that is ready is still accepted.
            const long long until_deadline = std::max<long long>(0, left);
            // The shorter limit wins and decides the message. With a read time-out of 5000 ms and
            // 1200 ms left, the wait is 1200 and its end means "took too long"; with 8000 ms left
            // it is 5000 and "timed out".
            if (wait < 0 || until_deadline <= wait) {
                wait = until_deadline;
                deadline_first = true;
            }
        }
        pollfd polled{fd_, events, 0};
        const int ready =
            ::poll(&polled, 1, static_cast<int>(std::min<long long>(wait, INT32_MAX)));
        // An error or hang-up also counts as ready; the send or recv that follows reports it.
        if (ready > 0) return {};
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(errno_error(errno));
        if (deadline_first) return fail("the answer took too long");
        return fail("the answer timed out");
    }
}

Status TcpClient::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        RETURN_IF_ERROR(wait_for(POLLOUT));
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Readiness may be gone by the time of the call; the loop then goes back to wait_for,
            // so the limits still hold.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(errno_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool TcpClient::peer_is_ours() const { return connection_peer_is_ours(fd_); }

Result<std::string> TcpClient::read_to_end(std::size_t max_bytes) {
    std::string out;
    char buffer[16384];
    for (;;) {
        RETURN_IF_ERROR(wait_for(POLLIN));
        // One byte past the cap is asked for, so an answer of exactly `max_bytes` still ends.
        const std::size_t left = max_bytes - out.size();
        // With a cap of 100 and 100 bytes held, `left` is 0 and one byte is asked for: the end
        // returns the answer, a byte more fails. Adding 1 only when `left` is below the buffer
        // size keeps `room` within the buffer.
        const std::size_t room = left < sizeof buffer ? left + 1 : sizeof buffer;
        const ssize_t n = ::recv(fd_, buffer, room, MSG_DONTWAIT);
        if (n == 0) return out;
        if (n > 0) {
            // Tested before appending, so `out` stays within the cap and the subtraction cannot
            // wrap.
            if (static_cast<std::size_t>(n) > max_bytes - out.size())
                return fail(fmt::format("the answer is larger than {} bytes", max_bytes));
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(errno_error(errno));
    }
}

}  // namespace quenlo::platform
