/*
 * Decides through an flock whether this process is the first, then either starts a listener thread
 * or passes its command line to the lock's holder. `claim` alternates between trying the lock and
 * `hand_over`, under one deadline, until one of them works. What `encode` packs in the later
 * start, `answer` reads on the listener's side, unpacks with `decode` and gives to the handler
 * before it acknowledges. The thread uses State through a plain pointer, so the destructor stops
 * and joins it before State goes away.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "platform/system/threads.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The message: "QSI1", the payload's length, then the payload: the argument count, each argument
// and the working folder, every text as its length and its bytes. Numbers are 32-bit little-endian.
constexpr std::string_view kMagic = "QSI1";
constexpr std::uint32_t kMaxPayload = 8u << 20;
constexpr char kAck = 'K';
// How long the listener gives a connected start to send its message.
constexpr auto kReadLimit = std::chrono::seconds(2);

std::unexpected<Error> sys_error(std::string what, int err = errno) {
    return std::unexpected(errno_error(err).context(std::move(what)));
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The socket's address. A path too long for sun_path is reached through a descriptor of its folder
// as /proc/self/fd/N/instance.sock.
struct SocketAddress {
    // `addr` may name `dir` by its number, so `dir` has to stay open as long as the address is
    // used for connect, bind or unlink.
    sockaddr_un addr{};
    Fd dir;
    fs::path path;
};

Result<std::unique_ptr<SocketAddress>> socket_address(const fs::path& dir) {
    auto a = std::make_unique<SocketAddress>();
    a->path = dir / kSocketName;
    a->addr.sun_family = AF_UNIX;
    std::string name = a->path.string();
    // sun_path holds 108 bytes on Linux with the closing zero: a path of 107 characters is copied
    // as it is, one of 108 goes through the descriptor, whose name takes at most 38.
    if (name.size() >= sizeof a->addr.sun_path) {
        a->dir = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!a->dir) return sys_error(fmt::format("open {}", dir.string()));
        name = fmt::format("/proc/self/fd/{}/{}", a->dir.get(), kSocketName);
    }
    std::memcpy(a->addr.sun_path, name.c_str(), name.size() + 1);
    return a;
}

// The user id the kernel recorded for the other end. On failure it is none, which compares unequal
// to any uid, so a caller testing `!=` against geteuid() turns the peer away.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// Waits until `fd` is readable (or writable) or the deadline passes; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each turn, so a signal does not extend the wait. Rounding up matters at
        // the end: 0.4 ms left gives poll 1 ms, where rounding down would report a timeout too
        // early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads exactly out.size() bytes; false on the end of the stream, an error or the deadline.
bool read_exact(int fd, std::span<char> out, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
        // The deadline is a fixed point in time for the whole buffer, so a sender that trickles
        // bytes cannot stretch it.
        if (!wait_for(fd, POLLIN, deadline)) return false;
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would by default end
        // the process. send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    // The step through unsigned char keeps bytes from 0x80 up positive: 0xC8 as a signed char is
    // -56, and its sign bits would fill the upper bytes of `v`.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Example: argv {"q"} and folder "/t" give a payload of 4 + (4 + 1) + (4 + 2) = 15 bytes, and with
// magic and length a message of 23.
Result<std::string> encode(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(argv.size()));
    auto put_text = [&](std::string_view s) {
        put_u32(payload, static_cast<std::uint32_t>(s.size()));
        payload.append(s);
    };
    for (const auto& a : argv) put_text(a);
    put_text(cwd.native());
    if (payload.size() > kMaxPayload) return fail("the command line is too long to hand over");
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    return out + payload;
}

struct Message {
    std::vector<std::string> argv;
    fs::path cwd;
};

std::optional<Message> decode(std::string_view payload) {
    auto take_u32 = [&](std::uint32_t& v) {
        if (payload.size() < 4) return false;
        v = get_u32(payload.data());
        payload.remove_prefix(4);
        return true;
    };
    auto take_text = [&](std::string& s) {
        std::uint32_t n = 0;
        if (!take_u32(n) || payload.size() < n) return false;
        s.assign(payload.substr(0, n));
        payload.remove_prefix(n);
        return true;
    };
    std::uint32_t count = 0;
    // Each argument takes at least its four length bytes, so a wild count fails before it costs.
    if (!take_u32(count) || count > payload.size() / 4) return std::nullopt;
    Message m;
    m.argv.resize(count);
    for (auto& a : m.argv)
        if (!take_text(a)) return std::nullopt;
    std::string cwd;
    // The payload must end exactly after the folder; leftover bytes mean the two ends disagree on
    // the layout.
    if (!take_text(cwd) || !payload.empty()) return std::nullopt;
    m.cwd = std::move(cwd);
    return m;
}

}  // namespace

// Members are destroyed in reverse order, so `lock` is released last, after the listening socket
// is closed: a start that gets the lock no longer finds this process listening.
struct SingleInstance::State {
    Fd lock;
    Fd listener;
    Fd stop_read, stop_write;
    std::unique_ptr<SocketAddress> address;
    Handler handler;
    std::thread thread;

    void serve();
    void answer(int conn);
};

void SingleInstance::State::serve() {
    for (;;) {
        // One poll watches the socket and the stop pipe, without a time limit. The pipe is looked
        // at first, so a stop wins over connections that are waiting.
        pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn) answer(conn.get());
    }
}

void SingleInstance::State::answer(int conn) {
    // Another user's process gets nothing, not even a refusal.
    if (peer_uid(conn) != ::geteuid()) return;
    // One limit covers head and payload together. Each early return below closes the connection
    // without an acknowledgement, which `hand_over` reports as false so that `claim` tries again.
    auto deadline = Clock::now() + kReadLimit;
    char head[8];
    if (!read_exact(conn, head, deadline) || std::string_view(head, 4) != kMagic) return;
    std::uint32_t size = get_u32(head + 4);
    if (size > kMaxPayload) return;
    std::string payload(size, '\0');
    if (!read_exact(conn, payload, deadline)) return;
    auto message = decode(payload);
    if (!message) return;
    try {
        handler(std::move(message->argv), std::move(message->cwd));
    } catch (...) {
        // A failing handler must not end the listener; the start was still delivered.
    }
    // Sent only after the handler has returned, so the handler's running time counts against the
    // other start's `wait`.
    write_all(conn, std::string_view(&kAck, 1));
}

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleInstance::~SingleInstance() {
    // The byte wakes `serve` from its poll, and the join waits for a running handler. The socket's
    // name is removed while the lock is still held, so it cannot be a successor's.
    while (::write(state_->stop_write.get(), "x", 1) < 0 && errno == EINTR) {
    }
    if (state_->thread.joinable()) state_->thread.join();
    ::unlink(state_->address->addr.sun_path);
}

namespace {

// Hands the message to the lock's holder. None when nobody listens yet or the connection ended
// before the acknowledgement (try again); an error when the holder is not this user's.
Result<bool> hand_over(const SocketAddress& address, const std::string& message,
                       Clock::time_point deadline) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return sys_error("create a socket");
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr) !=
        0) {
        // ENOENT means the holder has not bound its socket yet or has removed it, ECONNREFUSED
        // that nobody listens on it. Both can pass, so they ask for another try.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR)
            return false;
        return sys_error(fmt::format("connect to {}", address.path.string()));
    }
    if (peer_uid(s.get()) != ::geteuid())
        return fail(fmt::format("{} belongs to another user", address.path.string()));
    if (!write_all(s.get(), message)) return false;
    char ack = 0;
    if (!read_exact(s.get(), std::span(&ack, 1), deadline)) return false;
    return ack == kAck;
}

}  // namespace

Result<SingleInstance::Claim> SingleInstance::claim(const fs::path& dir,
                                                    const std::vector<std::string>& argv,
                                                    const fs::path& cwd, Handler on_second_start,
                                                    std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    auto state = std::make_unique<State>();
    auto lock_path = dir / kLockName;
    // The file stays on disk as something to lock. The kernel drops an flock with its last
    // descriptor, also when the holder crashes, so an old file does not block a new start.
    state->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!state->lock) return sys_error(fmt::format("open {}", lock_path.string()));
    ASSIGN_OR_RETURN(auto address, socket_address(dir));
    state->address = std::move(address);
    std::optional<std::string> message;

    // A holder may be starting up (locked, not yet listening) or shutting down (listening no
    // more, lock not yet released): keep trying both until one works.
    for (;;) {
        if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return sys_error(fmt::format("lock {}", lock_path.string()));
        // Encoded once, on the first failed lock; a process that gets the lock at once does not
        // need it.
        if (!message) {
            ASSIGN_OR_RETURN(auto m, encode(argv, cwd));
            message = std::move(m);
        }
        ASSIGN_OR_RETURN(auto done, hand_over(*state->address, *message, deadline));
        if (done) return Claim{};
        // Tested after the attempt, so the lock is tried at least once even with a `wait` of 0.
        if (Clock::now() >= deadline) return fail("the running instance does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // This process is the first. Whatever has the socket's name is left from one that crashed.
    const char* name = state->address->addr.sun_path;
    // bind fails on a name that exists, even if nobody listens there. Removing it depends on
    // holding the lock: no live instance can own that socket now.
    if (::unlink(name) != 0 && errno != ENOENT)
        return sys_error(fmt::format("remove {}", state->address->path.string()));
    state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener) return sys_error("create a socket");
    const auto* addr = reinterpret_cast<const sockaddr*>(&state->address->addr);
    if (::bind(state->listener.get(), addr, sizeof state->address->addr) != 0)
        return sys_error(fmt::format("bind {}", state->address->path.string()));
    // The mode is set before listen: until then connects are refused, so nobody gets in under the
    // wider mode that bind may have left.
    if (::chmod(name, 0600) != 0 || ::listen(state->listener.get(), 16) != 0) {
        // Built before the unlink, which could overwrite errno.
        auto err = sys_error(fmt::format("listen on {}", state->address->path.string()));
        ::unlink(name);
        return err;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::unlink(name);
        return sys_error("create a pipe");
    }
    state->stop_read = Fd(pipe_fds[0]);
    state->stop_write = Fd(pipe_fds[1]);
    // Set before the thread starts, because `answer` calls it there without a lock.
    state->handler = std::move(on_second_start);
    // The plain pointer stays valid when `state` is moved into the SingleInstance: the move passes
    // on ownership and leaves State at its address.
    state->thread = std::thread([s = state.get()] {
        set_thread_name("single-instance");
        s->serve();
    });
    return Claim{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)))};
}

}  // namespace quenlo::platform
