#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quenlo::platform {

namespace detail {

// A connection whose whole head has arrived, parsed, waiting to be handed out.
struct ReadyHead {
    int fd = -1;
    std::chrono::steady_clock::time_point accepted_at;
    std::string rest;  // bytes read past the head
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ServerShared {
    explicit ServerShared(HttpLimits l) : limits(l) {}
    const HttpLimits limits;
    int wake_fd = -1;  // an eventfd that wakes the head reader; written only before the stop
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;         // handed out and not yet closed, under mu
    bool stopped = false;         // under mu
    std::deque<ReadyHead> ready;  // oldest first, under mu
    bool room_wanted = false;     // the reader waits for a ready head to be taken, under mu

    // Under mu.
    void wake_reader() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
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

// The request line and the headers of `head` (without its blank line) into `out`.
Status parse_head(std::string_view head, detail::ReadyHead& out) {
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
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("malformed header");
        out.headers.emplace_back(std::string(h.substr(0, colon)),
                                 std::string(trim_ows(h.substr(colon + 1))));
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

HttpRequest::HttpRequest(detail::ReadyHead head, HttpLimits limits,
                         std::shared_ptr<detail::ServerShared> shared)
    : fd_(head.fd),
      accepted_at_(head.accepted_at),
      limits_(limits),
      shared_(std::move(shared)),
      buffer_(std::move(head.rest)),
      method_(std::move(head.method)),
      target_(std::move(head.target)),
      headers_(std::move(head.headers)) {
    auto length = header("Content-Length");
    complete_ = buffer_.empty() && !header("Transfer-Encoding") && (!length || *length == "0");
}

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

// --- The head reader ---------------------------------------------------------------------------

namespace {

// Accepts connections and reads their heads on one thread with epoll, and queues each complete
// head in `ServerShared::ready`. It owns the listener, the epoll and the wake descriptors, and
// the connections until they are queued; after the stop it closes them all and ends.
class HeadReader {
  public:
    HeadReader(std::shared_ptr<detail::ServerShared> shared, int listen_fd, int epoll_fd)
        : shared_(std::move(shared)), limits_(shared_->limits), listen_fd_(listen_fd),
          epoll_fd_(epoll_fd) {}

    void run() {
        arm_listener(true);
        add(shared_->wake_fd, kWakeTag);
        epoll_event events[64];
        for (;;) {
            if (stopped()) break;
            const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms());
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kListenTag) {
                    accept_some();
                } else if (tag == kWakeTag) {
                    std::uint64_t count;
                    (void)!::read(shared_->wake_fd, &count, sizeof count);
                    if (!paused_) arm_listener(true);
                } else if (auto it = pending_.find(tag); it != pending_.end()) {
                    if (read_more(it->second) != Step::more) {
                        forget(it->second);
                        pending_.erase(it);
                    }
                }
            }
            expire();
        }
        finish();
    }

  private:
    static constexpr std::uint64_t kListenTag = 0;
    static constexpr std::uint64_t kWakeTag = 1;

    struct Pending {
        int fd = -1;
        Clock::time_point accepted_at;
        std::string head;
        bool queued = false;  // handed to the ready queue: the descriptor is no longer ours
    };
    enum class Step { more, queued, dropped };

    bool stopped() {
        std::lock_guard lock(shared_->mu);
        return shared_->stopped;
    }

    void add(int fd, std::uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    // Level-triggered: a listener left armed while nothing can be accepted would spin.
    void arm_listener(bool on) {
        if (on == armed_) return;
        epoll_event ev{};
        ev.events = on ? std::uint32_t{EPOLLIN} : 0u;
        ev.data.u64 = kListenTag;
        ::epoll_ctl(epoll_fd_, armed_known_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, listen_fd_, &ev);
        armed_known_ = true;
        armed_ = on;
    }

    // Until the next head's deadline or the end of a pause; -1 for none.
    int timeout_ms() {
        std::optional<Clock::time_point> until;
        if (!pending_.empty()) until = pending_.begin()->second.accepted_at + limits_.head_time;
        if (paused_ && (!until || *paused_ < *until)) until = *paused_;
        if (!until) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // Drops the heads past their time; pending heads are in the order of their accept, so the
    // oldest is first.
    void expire() {
        const auto now = Clock::now();
        while (!pending_.empty() &&
               pending_.begin()->second.accepted_at + limits_.head_time <= now) {
            forget(pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
        if (paused_ && *paused_ <= now) {
            paused_.reset();
            arm_listener(true);
        }
    }

    void forget(Pending& p) {
        if (p.queued) return;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
        ::close(p.fd);
    }

    // Accepts what waits, a bounded number at a time so that heads already accepted are read too.
    void accept_some() {
        for (int i = 0; i < 64; ++i) {
            if (!room_to_accept()) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors for now: the connection waits in the backlog.
                    arm_listener(false);
                    paused_ = Clock::now() + std::chrono::milliseconds(50);
                    return;
                }
                fail_listener();  // EINVAL after the stop, or a failed listener
                return;
            }
            make_room();
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            const std::uint64_t tag = next_tag_++;
            Pending p{fd, Clock::now(), {}, false};
            // The head is usually there already (the listener defers the accept until data
            // comes), so it is read at once, without a round through epoll.
            if (read_more(p) != Step::more) {
                forget(p);
                continue;
            }
            add(fd, tag);
            pending_.emplace(tag, std::move(p));
        }
    }

    // Whether one more connection may be accepted: yes while the waiting room has a place or a
    // head still arriving that can give way; when only complete heads wait, accepting pauses
    // until one of them is taken.
    bool room_to_accept() {
        std::lock_guard lock(shared_->mu);
        if (pending_.size() + shared_->ready.size() < limits_.max_waiting || !pending_.empty())
            return true;
        shared_->room_wanted = true;
        arm_listener(false);
        return false;
    }

    // For a connection just accepted: in a full waiting room the oldest head still arriving
    // gives way.
    void make_room() {
        std::lock_guard lock(shared_->mu);
        if (pending_.size() + shared_->ready.size() < limits_.max_waiting || pending_.empty())
            return;
        forget(pending_.begin()->second);
        pending_.erase(pending_.begin());
    }

    void fail_listener() {
        arm_listener(false);
        std::lock_guard lock(shared_->mu);
        shared_->stopped = true;
        shared_->cv.notify_all();
    }

    // Reads what has arrived; a complete head goes to the ready queue.
    Step read_more(Pending& p) {
        char chunk[4096];
        for (;;) {
            if (p.head.size() > limits_.max_head_bytes) return Step::dropped;
            const ssize_t r = ::recv(p.fd, chunk, sizeof chunk, 0);
            if (r == 0) return Step::dropped;
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Step::more : Step::dropped;
            }
            const std::size_t searched = p.head.size() >= 3 ? p.head.size() - 3 : 0;
            p.head.append(chunk, static_cast<std::size_t>(r));
            const std::size_t end = p.head.find("\r\n\r\n", searched);
            if (end == std::string::npos) continue;
            if (end > limits_.max_head_bytes) return Step::dropped;
            detail::ReadyHead ready;
            if (!parse_head(std::string_view(p.head).substr(0, end), ready)) return Step::dropped;
            ready.fd = p.fd;
            ready.accepted_at = p.accepted_at;
            ready.rest = p.head.substr(end + 4);
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
            std::lock_guard lock(shared_->mu);
            if (shared_->stopped) return Step::dropped;
            shared_->ready.push_back(std::move(ready));
            p.queued = true;
            shared_->cv.notify_one();
            return Step::queued;
        }
    }

    // After the stop: everything not handed out is closed, and so is the listener.
    void finish() {
        for (auto& [tag, p] : pending_) forget(p);
        pending_.clear();
        std::deque<detail::ReadyHead> ready;
        {
            std::lock_guard lock(shared_->mu);
            shared_->stopped = true;
            ready.swap(shared_->ready);
        }
        shared_->cv.notify_all();
        for (const detail::ReadyHead& r : ready) ::close(r.fd);
        ::close(listen_fd_);
        ::close(epoll_fd_);
        ::close(shared_->wake_fd);
    }

    std::shared_ptr<detail::ServerShared> shared_;
    const HttpLimits limits_;
    const int listen_fd_;
    const int epoll_fd_;
    std::map<std::uint64_t, Pending> pending_;  // by tag, which rises with each accept
    std::uint64_t next_tag_ = 2;
    bool armed_ = false, armed_known_ = false;
    std::optional<Clock::time_point> paused_;  // accepting rests until then (out of descriptors)
};

}  // namespace

// --- HttpServer ----------------------------------------------------------------------------------

Result<std::shared_ptr<HttpServer>> HttpServer::bind_local(std::uint16_t port, HttpLimits limits) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_error(errno).context("socket"));
    // SO_REUSEADDR on Linux only allows a bind over connections in TIME_WAIT and sockets that no
    // longer listen; a port another socket listens on stays busy.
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
    // none), so its head can usually be read at once.
    int defer = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (::listen(fd, 1024) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context("listen"));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto shared = std::make_shared<detail::ServerShared>(limits);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto give_up = [&](const char* what) {
        int err = errno;
        for (int f : {fd, epoll_fd, shared->wake_fd})
            if (f >= 0) ::close(f);
        return std::unexpected(errno_error(err).context(what));
    };
    if (epoll_fd < 0) return give_up("epoll");
    if (shared->wake_fd < 0) return give_up("eventfd");
    try {
        std::thread([reader = std::make_shared<HeadReader>(shared, fd, epoll_fd)] {
            reader->run();
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return give_up("start the server's thread");
    }
    return std::shared_ptr<HttpServer>(
        new HttpServer(fd, ntohs(addr.sin_port), limits, std::move(shared)));
}

HttpServer::HttpServer(int listen_fd, std::uint16_t port, HttpLimits limits,
                       std::shared_ptr<detail::ServerShared> shared)
    : listen_fd_(listen_fd), port_(port), limits_(limits), shared_(std::move(shared)) {}

HttpServer::~HttpServer() { stop(); }

std::optional<HttpRequest> HttpServer::next() {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] {
        return shared_->stopped ||
               (!shared_->ready.empty() && shared_->open < limits_.max_connections);
    });
    if (shared_->stopped) return std::nullopt;
    detail::ReadyHead head = std::move(shared_->ready.front());
    shared_->ready.pop_front();
    ++shared_->open;
    if (shared_->room_wanted) {
        shared_->room_wanted = false;
        shared_->wake_reader();
    }
    lock.unlock();
    return HttpRequest(std::move(head), limits_, shared_);
}

void HttpServer::stop() {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopped) return;
        shared_->stopped = true;
        // A listening socket shut down for reading stops listening at once: new connections are
        // refused from here on. The reader closes it.
        ::shutdown(listen_fd_, SHUT_RD);
        shared_->wake_reader();
    }
    shared_->cv.notify_all();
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
