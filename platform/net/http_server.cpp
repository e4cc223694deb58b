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

using Clock = std::chrono::steady_clock;

// A connection whose whole head has arrived, parsed, waiting to be handed out.
struct ReadyHead {
    int fd = -1;
    Clock::time_point accepted_at, queued_at;
    std::string rest;  // bytes read past the head
    HttpHead head;
};

// A connection a serving thread gives back to the head reader once its answer is written, or
// partly written: the rest of the answer, then the linger when it is wanted.
struct Handback {
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::size_t reserved = 0;  // of `ServerShared::held`, given back when the answer is out
    bool linger = false;
};

struct ServerShared {
    explicit ServerShared(HttpLimits l) : limits(l) {}
    const HttpLimits limits;
    int wake_fd = -1;  // an eventfd that wakes the head reader; written only while it runs
    std::mutex mu;
    std::condition_variable cv;
    std::size_t open = 0;              // handed out and not yet closed or given back, under mu
    std::atomic<bool> stopped{false};  // set under mu
    std::deque<ReadyHead> ready;       // oldest first, under mu
    bool room_wanted = false;          // the reader waits for a ready head to be taken, under mu
    std::vector<Handback> handed;      // under mu
    bool reader_done = false;          // the head reader has ended, under mu
    std::atomic<std::size_t> held{0};  // answer bytes given to the head reader, not yet sent
    std::unique_ptr<HttpTriage> triage_store;  // set once, by `serve`
    std::atomic<const HttpTriage*> triage{nullptr};

    // Under mu.
    void wake_reader() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    // A serving thread lets go of a connection it was handed: under mu.
    void let_go() {
        --open;
        if (stopped && open == 0 && !reader_done) wake_reader();
    }
    // Takes `n` bytes of the budget for slow readers; false when they do not fit.
    bool reserve(std::size_t n) {
        std::size_t now = held.load();
        do {
            if (now + n > limits.max_held_bytes) return false;
        } while (!held.compare_exchange_weak(now, now + n));
        return true;
    }
    // Gives the connection to the head reader; false once it has ended (the caller keeps it).
    bool hand_back(Handback h) {
        {
            std::lock_guard lock(mu);
            if (reader_done) return false;
            if (handed.empty()) wake_reader();
            handed.push_back(std::move(h));
            let_go();
        }
        cv.notify_all();
        return true;
    }
};

}  // namespace detail

namespace {

using detail::Clock;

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

// Sends what the socket takes without waiting; the count sent, or the failure.
Result<std::size_t> send_now(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return std::unexpected(errno_error(errno));
    }
    return sent;
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        auto w = send_now(fd, data);
        if (!w) return std::unexpected(w.error());
        data.remove_prefix(*w);
        if (!data.empty() && !wait_fd(fd, POLLOUT, deadline)) return fail("timed out");
    }
    return {};
}

// The bytes of one answer: status line, headers, length and close, then the body unless the
// request was a HEAD.
std::string answer_bytes(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_request);

// Whether every byte the client declared came with its head, and nothing more.
bool head_is_whole(const HttpHead& head, std::string_view rest) {
    auto length = head.header("Content-Length");
    return rest.empty() && !head.header("Transfer-Encoding") && (!length || *length == "0");
}

// The request line and the headers of `head` (without its blank line) into `out`.
Status parse_head(std::string_view head, HttpHead& out) {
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

namespace {

std::string answer_bytes(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool head_request) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, http_reason(status));
    for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    if (!head_request) out.append(body);
    return out;
}

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequal(k, name)) return std::string_view(v);
    return std::nullopt;
}

// --- HttpRequest ---------------------------------------------------------------------------------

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

bool HttpRequest::client_gone() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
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
            if (auto sent = send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n",
                                     Clock::now() + limits_.send_time);
                !sent)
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

// --- The head reader ---------------------------------------------------------------------------

namespace {

// Accepts connections and reads their heads on one thread with epoll. A complete head goes to the
// triage, whose answer is sent from here, or else to `ServerShared::ready`. It also sends the
// rest of answers that the clients read slowly and lingers before closes. It owns the listener,
// the epoll and the wake descriptors, and the connections it holds; after the stop it closes the
// listener and what was not handed out, finishes what it holds and what serving threads still
// give back, and ends.
class HeadReader {
  public:
    HeadReader(std::shared_ptr<detail::ServerShared> shared, int listen_fd, int epoll_fd)
        : shared_(std::move(shared)),
          limits_(shared_->limits),
          listen_fd_(listen_fd),
          epoll_fd_(epoll_fd) {}

    void run() {
        arm_listener(true);
        watch(shared_->wake_fd, kWakeTag, EPOLLIN, false);
        epoll_event events[64];
        for (;;) {
            if (!stopping_ && shared_->stopped.load()) begin_stop();
            if (stopping_ && finished()) break;
            const int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms());
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) on_event(events[i].data.u64, events[i].events);
            expire();
        }
        ::close(epoll_fd_);
        ::close(shared_->wake_fd);
    }

  private:
    // A tag's low two bits tell what it names; the rest rises with each new entry, so each map
    // below is in the order of its deadlines.
    enum Kind : std::uint64_t { kSpecial = 0, kHead = 1, kWriting = 2, kLingering = 3 };
    static constexpr std::uint64_t kListenTag = 0;
    static constexpr std::uint64_t kWakeTag = 4;

    struct Pending {
        int fd = -1;
        Clock::time_point accepted_at;
        std::string head;
        bool watched = false;  // registered with the epoll
    };
    // A connection being finished: answer bytes still to send, then (when wanted) the linger.
    struct Closing {
        int fd = -1;
        Clock::time_point since;
        std::string out;
        std::size_t sent = 0;
        std::size_t reserved = 0;
        bool linger = false;
        std::size_t drained = 0;
    };
    enum class Step { more, done, dropped };

    std::uint64_t new_tag(Kind kind) { return (next_tag_++ << 2) | kind; }

    // Registers `fd` or changes what it is registered for.
    void watch(int fd, std::uint64_t tag, std::uint32_t events, bool known) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        ::epoll_ctl(epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    }

    void on_event(std::uint64_t tag, std::uint32_t events) {
        switch (static_cast<Kind>(tag & 3)) {
            case kSpecial:
                if (tag == kListenTag) {
                    accept_some();
                } else {
                    std::uint64_t count;
                    (void)!::read(shared_->wake_fd, &count, sizeof count);
                    take_handbacks();
                    if (!paused_ && !stopping_) arm_listener(true);
                }
                return;
            case kHead:
                if (auto it = pending_.find(tag); it != pending_.end()) {
                    Pending p = std::move(it->second);
                    pending_.erase(it);
                    if (read_more(p) == Step::more) pending_.emplace(tag, std::move(p));
                }
                return;
            case kWriting:
                if (auto it = writing_.find(tag); it != writing_.end()) {
                    if (events & (EPOLLERR | EPOLLHUP)) return drop(writing_, it);
                    Closing c = std::move(it->second);
                    writing_.erase(it);
                    go_on(std::move(c), true);
                }
                return;
            case kLingering:
                if (auto it = lingering_.find(tag); it != lingering_.end()) {
                    if (!drain(it->second)) drop(lingering_, it);
                }
                return;
        }
    }

    // Until the first deadline of anything held; -1 for none.
    int timeout_ms() {
        std::optional<Clock::time_point> until;
        auto sooner = [&](Clock::time_point t) {
            if (!until || t < *until) until = t;
        };
        if (!pending_.empty()) sooner(pending_.begin()->second.accepted_at + limits_.head_time);
        if (!writing_.empty()) sooner(writing_.begin()->second.since + limits_.send_time);
        if (!lingering_.empty()) sooner(lingering_.begin()->second.since + limits_.linger_time);
        if (paused_) sooner(*paused_);
        {
            std::lock_guard lock(shared_->mu);
            if (!shared_->ready.empty())
                sooner(shared_->ready.front().queued_at + limits_.queue_time);
        }
        if (!until) return -1;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // Drops what is past its time: heads still arriving, answers not taken, lingers; answers a
    // complete head that waited too long for a serving thread with 503.
    void expire() {
        const auto now = Clock::now();
        while (!pending_.empty() &&
               pending_.begin()->second.accepted_at + limits_.head_time <= now) {
            ::close(pending_.begin()->second.fd);
            pending_.erase(pending_.begin());
        }
        while (!writing_.empty() && writing_.begin()->second.since + limits_.send_time <= now)
            drop(writing_, writing_.begin());
        while (!lingering_.empty() && lingering_.begin()->second.since + limits_.linger_time <= now)
            drop(lingering_, lingering_.begin());
        std::vector<detail::ReadyHead> late;
        {
            std::lock_guard lock(shared_->mu);
            while (!shared_->ready.empty() &&
                   shared_->ready.front().queued_at + limits_.queue_time <= now) {
                late.push_back(std::move(shared_->ready.front()));
                shared_->ready.pop_front();
            }
            if (!late.empty() && shared_->room_wanted) shared_->room_wanted = false;
        }
        for (detail::ReadyHead& r : late) {
            Closing c{r.fd, now, answer_bytes(503, {}, {}, r.head.method == "HEAD"), 0, 0, true, 0};
            go_on(std::move(c), false);
        }
        if (!late.empty() && !paused_ && !stopping_) arm_listener(true);
        if (paused_ && *paused_ <= now) {
            paused_.reset();
            if (!stopping_) arm_listener(true);
        }
    }

    void drop(std::map<std::uint64_t, Closing>& from,
              std::map<std::uint64_t, Closing>::iterator it) {
        shared_->held -= it->second.reserved;
        ::close(it->second.fd);
        from.erase(it);
    }

    // Sends what the client takes of the rest of an answer, then lingers or closes. `known`:
    // the descriptor is registered with the epoll.
    void go_on(Closing c, bool known) {
        if (c.sent < c.out.size()) {
            auto w = send_now(c.fd, std::string_view(c.out).substr(c.sent));
            if (!w) {
                shared_->held -= c.reserved;
                ::close(c.fd);
                return;
            }
            c.sent += *w;
            if (c.sent < c.out.size()) {
                const std::uint64_t tag = new_tag(kWriting);
                watch(c.fd, tag, EPOLLOUT, known);
                writing_.emplace(tag, std::move(c));
                bound_closing();
                return;
            }
        }
        shared_->held -= c.reserved;
        c.reserved = 0;
        if (!c.linger) {
            ::close(c.fd);
            return;
        }
        ::shutdown(c.fd, SHUT_WR);
        c.out = std::string();
        c.since = Clock::now();
        if (!drain(c)) {
            ::close(c.fd);
            return;
        }
        const std::uint64_t tag = new_tag(kLingering);
        watch(c.fd, tag, EPOLLIN, known);
        lingering_.emplace(tag, std::move(c));
        bound_closing();
    }

    // Discards what the client sent; false once it closed, failed or sent too much.
    bool drain(Closing& c) {
        char sink[16384];
        for (;;) {
            const ssize_t r = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (r > 0) {
                c.drained += static_cast<std::size_t>(r);
                if (c.drained > (8u << 20)) return false;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    // Past the limit, the oldest lingering connection closes at once (else the oldest writing).
    void bound_closing() {
        while (writing_.size() + lingering_.size() > limits_.max_closing) {
            if (!lingering_.empty())
                drop(lingering_, lingering_.begin());
            else
                drop(writing_, writing_.begin());
        }
    }

    void take_handbacks() {
        std::vector<detail::Handback> handed;
        {
            std::lock_guard lock(shared_->mu);
            handed.swap(shared_->handed);
        }
        const auto now = Clock::now();
        for (detail::Handback& h : handed)
            go_on(Closing{h.fd, now, std::move(h.out), h.sent, h.reserved, h.linger, 0}, false);
    }

    // Level-triggered: a listener left armed while nothing can be accepted would spin.
    void arm_listener(bool on) {
        if (on == armed_) return;
        watch(listen_fd_, kListenTag, on ? std::uint32_t{EPOLLIN} : 0u, armed_known_);
        armed_known_ = true;
        armed_ = on;
    }

    // Accepts what waits, a bounded number at a time so that heads already accepted are read too.
    void accept_some() {
        for (int i = 0; i < 64; ++i) {
            if (stopping_ || !room_to_accept()) return;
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
            Pending p{fd, Clock::now(), {}, false};
            // The head is usually there already (the listener defers the accept until data
            // comes), so it is read at once, without a round through epoll.
            const std::uint64_t tag = new_tag(kHead);
            if (read_more(p) != Step::more) continue;
            watch(fd, tag, EPOLLIN, false);
            p.watched = true;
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
        ::close(pending_.begin()->second.fd);
        pending_.erase(pending_.begin());
    }

    void fail_listener() {
        arm_listener(false);
        std::lock_guard lock(shared_->mu);
        shared_->stopped = true;
        shared_->cv.notify_all();
    }

    const HttpTriage* triage() {
        if (!triage_) triage_ = shared_->triage.load(std::memory_order_acquire);
        return triage_;
    }

    // Reads what has arrived; a complete head is answered by the triage or queued. `more`: the
    // head is still arriving; otherwise the connection is no longer `p`'s.
    Step read_more(Pending& p) {
        char chunk[4096];
        for (;;) {
            if (p.head.size() > limits_.max_head_bytes) return dropped(p);
            const ssize_t r = ::recv(p.fd, chunk, sizeof chunk, 0);
            if (r == 0) return dropped(p);
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Step::more : dropped(p);
            }
            const std::size_t searched = p.head.size() >= 3 ? p.head.size() - 3 : 0;
            p.head.append(chunk, static_cast<std::size_t>(r));
            const std::size_t end = p.head.find("\r\n\r\n", searched);
            if (end == std::string::npos) continue;
            if (end > limits_.max_head_bytes) return dropped(p);
            detail::ReadyHead ready;
            if (!parse_head(std::string_view(p.head).substr(0, end), ready.head))
                return dropped(p);
            ready.fd = p.fd;
            ready.accepted_at = p.accepted_at;
            ready.rest = p.head.substr(end + 4);
            if (const HttpTriage* t = triage()) {
                if (std::optional<HttpAnswer> a = (*t)(ready.head)) {
                    Closing c{p.fd,
                              Clock::now(),
                              answer_bytes(a->status, a->headers, a->body,
                                           ready.head.method == "HEAD"),
                              0,
                              0,
                              !head_is_whole(ready.head, ready.rest),
                              0};
                    go_on(std::move(c), p.watched);
                    return Step::done;
                }
            }
            if (p.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.fd, nullptr);
            ready.queued_at = Clock::now();
            {
                std::lock_guard lock(shared_->mu);
                shared_->ready.push_back(std::move(ready));
            }
            shared_->cv.notify_one();
            return Step::done;
        }
    }

    Step dropped(Pending& p) {
        ::close(p.fd);
        return Step::dropped;
    }

    // After the stop: the listener and everything not handed out close; what is being finished
    // goes on.
    void begin_stop() {
        stopping_ = true;
        ::close(listen_fd_);
        for (auto& [tag, p] : pending_) ::close(p.fd);
        pending_.clear();
        std::deque<detail::ReadyHead> ready;
        {
            std::lock_guard lock(shared_->mu);
            ready.swap(shared_->ready);
        }
        shared_->cv.notify_all();
        for (const detail::ReadyHead& r : ready) ::close(r.fd);
    }

    // Stopped, nothing left to finish and no request left with a serving thread.
    bool finished() {
        if (!writing_.empty() || !lingering_.empty()) return false;
        std::lock_guard lock(shared_->mu);
        if (shared_->open > 0 || !shared_->handed.empty()) return false;
        shared_->reader_done = true;
        return true;
    }

    std::shared_ptr<detail::ServerShared> shared_;
    const HttpLimits limits_;
    const int listen_fd_;
    const int epoll_fd_;
    std::map<std::uint64_t, Pending> pending_;    // heads still arriving, by tag
    std::map<std::uint64_t, Closing> writing_;    // answers still being sent, by tag
    std::map<std::uint64_t, Closing> lingering_;  // write side shut, draining, by tag
    std::uint64_t next_tag_ = 2;
    bool armed_ = false, armed_known_ = false;
    bool stopping_ = false;
    const HttpTriage* triage_ = nullptr;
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
    // This request may be answered in several writes (a 100 Continue first): none waits for
    // the acknowledgement of the one before.
    int one = 1;
    ::setsockopt(head.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return HttpRequest(std::move(head), limits_, shared_);
}

void HttpServer::stop() {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopped) return;
        // A listening socket shut down for reading stops listening at once: new connections are
        // refused from here on. The reader closes it once it sees the stop, so this comes first.
        ::shutdown(listen_fd_, SHUT_RD);
        shared_->stopped = true;
        if (!shared_->reader_done) shared_->wake_reader();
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
                         std::function<void(HttpRequest&)> handle, ThreadStarter start,
                         HttpTriage triage) {
    if (triage && !server->shared_->triage_store) {
        server->shared_->triage_store = std::make_unique<HttpTriage>(std::move(triage));
        server->shared_->triage.store(server->shared_->triage_store.get(),
                                      std::memory_order_release);
    }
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
