/*
 * Socket transfers that try the call first and poll only when it would block, with one fixed
 * deadline over all retries, so partial progress never extends it.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/http_internal.h"

namespace quenlo::platform::detail {

bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The cast drops fractions: with less than 1 ms left this gives up rather than spin on
        // zero timeouts.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        // The cap keeps the count within poll's int; with 90 s left, poll returns 0 after 60 s and
        // the loop waits out the rest.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        // Errors and hang-ups also count as ready, whatever `events` asks for; the caller's next
        // recv or send meets them.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

Result<std::size_t> read_some(int fd, char* out, std::size_t n, Clock::time_point deadline) {
    for (;;) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
        if (!wait_fd(fd, POLLIN, deadline)) return fail("timed out");
    }
}

Result<std::size_t> send_now(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A full socket is no failure: the count so far, possibly 0, is returned.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return std::unexpected(errno_error(errno));
    }
    return sent;
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ASSIGN_OR_RETURN(auto w, send_now(fd, data));
        data.remove_prefix(w);
        if (!data.empty() && !wait_fd(fd, POLLOUT, deadline)) return fail("timed out");
    }
    return {};
}

}  // namespace quenlo::platform::detail
