#include <poll.h>
#include <sys/socket.h>

#include <charconv>

#include "platform/net/http_internal.h"

namespace quenlo::platform {

using detail::answer_bytes;
using detail::ascii_iequal;
using detail::Clock;
using detail::head_is_whole;
using detail::read_some;
using detail::send_all;
using detail::send_now;

HttpRequest::HttpRequest(detail::ReadyHead head, HttpLimits limits,
                         std::shared_ptr<detail::ServerShared> shared)
    : fd_(head.fd),
      accepted_at_(head.accepted_at),
      limits_(limits),
      shared_(std::move(shared)),
      buffer_(std::move(head.rest)),
      head_(std::move(head.head)) {
    complete_ = head_is_whole(head_, buffer_);
}

HttpRequest::HttpRequest(HttpRequest&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      accepted_at_(o.accepted_at_),
      answered_at_(o.answered_at_),
      limits_(o.limits_),
      shared_(std::move(o.shared_)),
      buffer_(std::move(o.buffer_)),
      head_(std::move(o.head_)),
      answered_(o.answered_),
      complete_(o.complete_) {}

HttpRequest& HttpRequest::operator=(HttpRequest&& o) noexcept {
    if (this != &o) {
        close_connection();
        fd_ = std::exchange(o.fd_, -1);
        accepted_at_ = o.accepted_at_;
        answered_at_ = o.answered_at_;
        limits_ = o.limits_;
        shared_ = std::move(o.shared_);
        buffer_ = std::move(o.buffer_);
        head_ = std::move(o.head_);
        answered_ = o.answered_;
        complete_ = o.complete_;
    }
    return *this;
}

HttpRequest::~HttpRequest() { close_connection(); }

void HttpRequest::close_connection() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (shared_) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->let_go();
        }
        shared_->cv.notify_all();
        shared_.reset();
    }
}

void HttpRequest::release_connection(bool linger) {
    if (!linger || !shared_) return close_connection();
    if (shared_->hand_back({fd_, {}, 0, 0, true})) {
        fd_ = -1;
        shared_.reset();
        return;
    }
    // The head reader has ended (the server was stopped): this thread lingers itself.
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + limits_.linger_time;
    std::size_t drained = 0;
    char sink[16384];
    while (drained < (8u << 20)) {
        auto n = read_some(fd_, sink, sizeof sink, deadline);
        if (!n || *n == 0) break;
        drained += *n;
    }
    close_connection();
}

// A client that has shut only its sending side (POLLRDHUP: `nc -N`, a script at the end of its
// input) still reads the answer. A reset, or a connection that failed, reports an error and a
// hang-up of both directions, as the server has not shut its own side while it serves.
bool HttpRequest::client_gone() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

Result<std::string> HttpRequest::read_body(std::size_t max) {
    if (fd_ < 0) return fail("connection closed");
    if (auto te = header("Transfer-Encoding"); te && !ascii_iequal(*te, "identity"))
        return fail("chunked bodies are not read");
    std::size_t length = 0;
    if (auto cl = header("Content-Length")) {
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        if (ec != std::errc() || p != cl->data() + cl->size() || cl->empty())
            return fail("bad Content-Length");
    }
    if (length > max) return fail("body too large");
    if (length > buffer_.size()) {
        if (auto expect = header("Expect"); expect && ascii_iequal(*expect, "100-continue")) {
            RETURN_IF_ERROR(
                send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + limits_.send_time));
        }
    }
    std::string body = std::move(buffer_);
    buffer_.clear();
    const bool extra = body.size() > length;
    if (extra) body.resize(length);
    const auto deadline = Clock::now() + limits_.body_time;
    char chunk[16384];
    while (body.size() < length) {
        ASSIGN_OR_RETURN(
            auto n, read_some(fd_, chunk, std::min(sizeof chunk, length - body.size()), deadline));
        if (n == 0) return fail("connection closed in the body");
        body.append(chunk, n);
    }
    complete_ = !extra;
    return body;
}

Status HttpRequest::respond(int status,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
    if (answered_ || fd_ < 0) return {};
    answered_ = true;
    std::string out = answer_bytes(status, headers, body, method() == "HEAD");
    auto sent = send_now(fd_, out);
    answered_at_ = Clock::now();
    if (!sent) {
        close_connection();
        return std::unexpected(sent.error());
    }
    // A close with unread bytes in the receive buffer resets the connection, and the client may
    // lose the answer; so after an answer to a request not read to its end, the write side
    // closes first and what the client still sends is discarded for a short while, on the head
    // reader. A request read to its end with nothing more waiting closes at once.
    bool linger = !complete_;
    if (!linger) {
        char c;
        const ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        linger = r > 0;
    }
    if (*sent == out.size()) {
        release_connection(linger);
        return {};
    }
    // The client is slow to read: the head reader sends the rest while its budget lasts.
    const std::size_t left = out.size() - *sent;
    if (shared_ && shared_->reserve(left)) {
        if (shared_->hand_back({fd_, std::move(out), *sent, left, linger})) {
            fd_ = -1;
            shared_.reset();
            return {};
        }
        shared_->held -= left;
    }
    Status rest =
        send_all(fd_, std::string_view(out).substr(*sent), Clock::now() + limits_.send_time);
    answered_at_ = Clock::now();
    if (!rest) {
        close_connection();
        return rest;
    }
    release_connection(linger);
    return {};
}

}  // namespace quenlo::platform
