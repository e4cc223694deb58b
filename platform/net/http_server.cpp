#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenlo::platform {

namespace detail {
struct ServerShared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;  // under mu
    bool stopped = false;  // under mu
};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Waits for `events` on `fd` until `deadline`; false at the deadline or on a poll failure.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads what is there (at least one byte) before the deadline; 0 at the end of the stream.
// The socket is non-blocking: what is already there is taken without a wait.
Result<std::size_t> read_some(int fd, char* out, std::size_t n, Clock::time_point deadline) {
    for (;;) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error(errno));
        if (!wait_fd(fd, POLLIN, deadline)) return fail("timed out");
    }
}

Status send_all(int fd, std::string_view data) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!data.empty()) {
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w > 0) {
            data.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(fd, POLLOUT, deadline)) return fail("timed out");
            continue;
        }
        return std::unexpected(errno_error(errno));
    }
    return {};
}

}  // namespace

std::string_view http_reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// --- HttpRequest ---------------------------------------------------------------------------------

HttpRequest::HttpRequest(int fd, HttpLimits limits, std::shared_ptr<detail::ServerShared> shared)
    : fd_(fd), accepted_at_(Clock::now()), limits_(limits), shared_(std::move(shared)) {}

HttpRequest::HttpRequest(HttpRequest&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      accepted_at_(o.accepted_at_),
      answered_at_(o.answered_at_),
      limits_(o.limits_),
      shared_(std::move(o.shared_)),
      buffer_(std::move(o.buffer_)),
      method_(std::move(o.method_)),
      target_(std::move(o.target_)),
      headers_(std::move(o.headers_)),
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
        method_ = std::move(o.method_);
        target_ = std::move(o.target_);
        headers_ = std::move(o.headers_);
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
            --shared_->open;
        }
        shared_->cv.notify_all();
        shared_.reset();
    }
}

Status HttpRequest::read_head() {
    if (fd_ < 0) return fail("connection closed");
    const auto deadline = Clock::now() + limits_.head_time;
    std::string head;
    std::size_t end = std::string::npos;
    char chunk[4096];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > limits_.max_head_bytes) return fail("request head too large");
        auto n = read_some(fd_, chunk, sizeof chunk, deadline);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return fail("connection closed in the head");
        head.append(chunk, *n);
    }
    if (end > limits_.max_head_bytes) return fail("request head too large");
    buffer_ = head.substr(end + 4);
    head.resize(end);

    std::string_view rest = head;
    auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1)
        return fail("malformed request line");
    std::string_view version = line.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) return fail("not HTTP/1.x");
    method_ = std::string(line.substr(0, sp1));
    target_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header");
        headers_.emplace_back(std::string(h.substr(0, colon)),
                              std::string(trim_ows(h.substr(colon + 1))));
    }
    auto length = header("Content-Length");
    complete_ = buffer_.empty() && !header("Transfer-Encoding") && (!length || *length == "0");
    return {};
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (ascii_iequal(k, name)) return std::string_view(v);
    return std::nullopt;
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
            if (auto sent = send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n"); !sent)
                return std::unexpected(sent.error());
        }
    }
    std::string body = std::move(buffer_);
    buffer_.clear();
    const bool extra = body.size() > length;
    if (extra) body.resize(length);
    const auto deadline = Clock::now() + limits_.body_time;
    char chunk[16384];
    while (body.size() < length) {
        auto n = read_some(fd_, chunk, std::min(sizeof chunk, length - body.size()), deadline);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return fail("connection closed in the body");
        body.append(chunk, *n);
    }
    complete_ = !extra;
    return body;
}

Status HttpRequest::respond(int status,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::string_view body) {
    if (answered_ || fd_ < 0) return {};
    answered_ = true;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http_reason(status));
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    if (method_ != "HEAD") out.append(body);
    Status sent = send_all(fd_, out);
    answered_at_ = Clock::now();
    // A close with unread bytes in the receive buffer resets the connection, and the client may
    // lose the answer; so the write side closes first and what the client still sends is
    // discarded for a short while. A request read to its end with nothing more waiting closes at
    // once: the usual case, and it spares a wait for the client's close.
    ::shutdown(fd_, SHUT_WR);
    if (complete_) {
        char c;
        const ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            close_connection();
            return sent;
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::size_t drained = 0;
    char sink[16384];
    while (drained < (8u << 20)) {
        auto n = read_some(fd_, sink, sizeof sink, deadline);
        if (!n || *n == 0) break;
        drained += *n;
    }
    close_connection();
    return sent;
}

// --- HttpServer ----------------------------------------------------------------------------------

Result<std::shared_ptr<HttpServer>> HttpServer::bind_local(std::uint16_t port, HttpLimits limits) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_error(errno).context("socket"));
    // SO_REUSEADDR on Linux only allows a bind over connections in TIME_WAIT; a port another
    // socket listens on stays busy.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context(fmt::format("bind 127.0.0.1:{}", port)));
    }
    // A connection is handed to accept once its first bytes are there (or after a second with
    // none), so the accepting thread finds the head waiting and needs no second wake-up.
    int defer = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (::listen(fd, 1024) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context("listen"));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return std::shared_ptr<HttpServer>(new HttpServer(fd, ntohs(addr.sin_port), limits));
}

HttpServer::HttpServer(int listen_fd, std::uint16_t port, HttpLimits limits)
    : listen_fd_(listen_fd),
      port_(port),
      limits_(limits),
      shared_(std::make_shared<detail::ServerShared>()) {}

HttpServer::~HttpServer() { ::close(listen_fd_); }

std::optional<HttpRequest> HttpServer::next() {
    for (;;) {
        {
            std::unique_lock lock(shared_->mu);
            shared_->cv.wait(lock, [&] {
                return shared_->stopped || shared_->open < limits_.max_connections;
            });
            if (shared_->stopped) return std::nullopt;
        }
        // The listener blocks: the kernel wakes one waiting thread per connection, and `stop`
        // wakes them all by shutting the listener down.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the connection waits in the backlog.
                ::poll(nullptr, 0, 50);
                continue;
            }
            return std::nullopt;  // EINVAL after `stop`, or a failed listener
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->stopped) {
                ::close(fd);
                return std::nullopt;
            }
            ++shared_->open;
        }
        return HttpRequest(fd, limits_, shared_);
    }
}

void HttpServer::stop() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopped = true;
    }
    shared_->cv.notify_all();
    // A listening socket shut down for reading stops listening, and every accept waiting on it
    // returns EINVAL.
    ::shutdown(listen_fd_, SHUT_RD);
}

namespace {

// The threads of one `serve`: how many were started and how many wait for a connection.
struct Pool {
    std::weak_ptr<HttpServer> server;
    std::function<void(HttpRequest&)> handle;
    HttpServer::ThreadStarter start;
    std::size_t cap = 0;
    std::atomic<std::size_t> threads{0};
    std::atomic<std::size_t> idle{0};
};

bool add_worker(const std::shared_ptr<Pool>& pool);

void worker(const std::shared_ptr<Pool>& pool) {
    for (;;) {
        std::optional<HttpRequest> request;
        {
            auto server = pool->server.lock();
            if (!server) break;
            request = server->next();
        }
        if (!request) break;
        // The last idle thread took this connection: one more waits for the next, up to the cap.
        if (pool->idle.fetch_sub(1) == 1) (void)add_worker(pool);
        pool->handle(*request);
        request.reset();
        pool->idle.fetch_add(1);
    }
    pool->idle.fetch_sub(1);
    pool->threads.fetch_sub(1);
}

bool add_worker(const std::shared_ptr<Pool>& pool) {
    std::size_t n = pool->threads.load();
    do {
        if (n >= pool->cap) return false;
    } while (!pool->threads.compare_exchange_weak(n, n + 1));
    pool->idle.fetch_add(1);
    if (pool->start([pool] { worker(pool); })) return true;
    pool->idle.fetch_sub(1);
    pool->threads.fetch_sub(1);
    return false;
}

}  // namespace

Status HttpServer::serve(const std::shared_ptr<HttpServer>& server,
                         std::function<void(HttpRequest&)> handle, ThreadStarter start) {
    auto pool = std::make_shared<Pool>();
    pool->server = server;
    pool->handle = std::move(handle);
    pool->start = start ? std::move(start) : ThreadStarter([](std::function<void()> body) {
        try {
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    });
    pool->cap = std::max<std::size_t>(1, server->limits_.max_connections);
    // Two threads to begin with, so one waits while the other starts a third.
    if (!add_worker(pool)) return fail("cannot start a thread for the server");
    (void)add_worker(pool);
    return {};
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(shared_->mu);
    return shared_->open;
}

}  // namespace quenlo::platform
