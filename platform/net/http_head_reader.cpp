#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <map>
#include <optional>

#include "platform/net/http_internal.h"

namespace quenlo::platform {

namespace {

using detail::answer_bytes;
using detail::Clock;
using detail::head_is_whole;
using detail::parse_head;
using detail::send_now;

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
            if (!parse_head(std::string_view(p.head).substr(0, end), ready.head)) return dropped(p);
            ready.fd = p.fd;
            ready.accepted_at = p.accepted_at;
            ready.rest = p.head.substr(end + 4);
            if (const HttpTriage* t = triage()) {
                if (std::optional<HttpAnswer> a = (*t)(ready.head)) {
                    Closing c{
                        p.fd,
                        Clock::now(),
                        answer_bytes(a->status, a->headers, a->body, ready.head.method == "HEAD"),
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

void detail::run_head_reader(std::shared_ptr<ServerShared> shared, int listen_fd, int epoll_fd) {
    HeadReader(std::move(shared), listen_fd, epoll_fd).run();
}

}  // namespace quenlo::platform
