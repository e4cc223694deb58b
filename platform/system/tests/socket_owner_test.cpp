// The owner of a connection's far end, asked of the kernel about real loopback sockets: ours,
// another user's, closed ones, pairs no socket holds and a far end in another network namespace.
#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace quenlo::platform {
namespace {

constexpr uid_t kNobody = 65534;

struct Socket {
    int fd = -1;
    explicit Socket(int f = -1) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// 127.0.0.1:`port` (IPv4), or for IPv6 ::1, the any address or ::ffff:127.0.0.1; the size.
enum class Where { v4, v6_loopback, v6_any, v6_mapped };
socklen_t address_of(sockaddr_storage& a, Where where, int port) {
    a = {};
    if (where == Where::v4) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof v4;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (where == Where::v6_loopback) v6.sin6_addr = in6addr_loopback;
    if (where == Where::v6_any) v6.sin6_addr = in6addr_any;
    if (where == Where::v6_mapped) inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    return sizeof v6;
}

// A listener on 127.0.0.1, ::1 or (IPv6 only) the IPv6 any address, at `port` or one of the
// system's choice.
Socket listener(Where where = Where::v4, int port = 0) {
    Socket s(::socket(where == Where::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (where == Where::v6_any) ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage a;
    const socklen_t size = address_of(a, where, port);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(s.fd, 16) != 0)
        return Socket();
    return s;
}

int port_of(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

// A connection to `port` on 127.0.0.1 from an IPv4 socket, or from an IPv6 socket to ::1 or to
// ::ffff:127.0.0.1.
Socket connect_to(int port, Where where = Where::v4) {
    Socket s(::socket(where == Where::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a;
    const socklen_t size = address_of(a, where, port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), size) != 0) return Socket();
    return s;
}

// Runs `body` in a child as the unprivileged user and answers its exit code; -1 when the child
// cannot become that user.
int as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 125 ? WEXITSTATUS(status) : -1;
}

// Waits until `fd` has seen its far end close (a read gives end of input).
void wait_for_close(int fd) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char c;
    ASSERT_EQ(::recv(fd, &c, 1, MSG_PEEK), 0);
}

TEST(SocketOwner, AConnectionsFarEndIsOursOnlyWhileOurUserHoldsItOpen) {
    // Our listener; the connection both waiting in its queue and accepted.
    Socket ours = listener();
    ASSERT_GE(ours.fd, 0);
    Socket waiting = connect_to(port_of(ours.fd));
    EXPECT_TRUE(connection_peer_is_ours(waiting.fd)) << "waiting in the listener's queue";
    Socket accepted(::accept4(ours.fd, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(connection_peer_is_ours(waiting.fd)) << "accepted";
    EXPECT_TRUE(connection_peer_is_ours(accepted.fd)) << "from the listener's side";

    // The far end closed: what is left of it is no one's (the kernel reports user 0 for it,
    // which a process run as root must not take for its own).
    const TcpEndpoint far{"127.0.0.1", port_of(ours.fd)}, near{"127.0.0.1", port_of(waiting.fd)};
    EXPECT_EQ(tcp_peer_owner(far, near), ::geteuid());
    accepted = Socket();
    wait_for_close(waiting.fd);
    EXPECT_FALSE(connection_peer_is_ours(waiting.fd)) << "far end closed";
    EXPECT_EQ(tcp_peer_owner(far, near), std::nullopt) << "far end closed";

    // Not a TCP connection.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(connection_peer_is_ours(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(SocketOwner, FindsThePeersOwnEndOnly) {
    Socket v4 = listener();
    Socket v6 = listener(Where::v6_loopback);
    ASSERT_GE(v4.fd, 0);
    ASSERT_GE(v6.fd, 0);
    const int p4 = port_of(v4.fd), p6 = port_of(v6.fd);
    Socket plain = connect_to(p4);
    Socket mapped = connect_to(p4, Where::v6_mapped);
    Socket loop6 = connect_to(p6, Where::v6_loopback);
    ASSERT_GE(plain.fd, 0);
    ASSERT_GE(mapped.fd, 0);
    ASSERT_GE(loop6.fd, 0);
    const int unused = [] {
        Socket s = listener();
        return port_of(s.fd);
    }();
    const unsigned self = ::geteuid();
    struct Case {
        TcpEndpoint peer, self;
        std::optional<unsigned> owner;
    } cases[] = {
        {{"127.0.0.1", port_of(plain.fd)}, {"127.0.0.1", p4}, self},
        // An IPv6 socket holding an IPv4 connection, named either way.
        {{"127.0.0.1", port_of(mapped.fd)}, {"127.0.0.1", p4}, self},
        {{"::ffff:127.0.0.1", port_of(mapped.fd)}, {"::ffff:127.0.0.1", p4}, self},
        {{"::1", port_of(loop6.fd)}, {"::1", p6}, self},
        // The kernel answers a pair no socket holds with the port's listener: not counted.
        {{"127.0.0.1", p4}, {"127.0.0.1", unused}, std::nullopt},
        {{"127.0.0.1", unused}, {"127.0.0.1", p4}, std::nullopt},
        {{"127.0.0.2", port_of(plain.fd)}, {"127.0.0.1", p4}, std::nullopt},
        {{"::1", port_of(plain.fd)}, {"::1", p4}, std::nullopt},
        {{"localhost", port_of(plain.fd)}, {"127.0.0.1", p4}, std::nullopt},
        {{"127.0.0.1", 70000}, {"127.0.0.1", p4}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tcp_peer_owner(c.peer, c.self), c.owner)
            << c.peer.address << ":" << c.peer.port << " -> " << c.self.address << ":"
            << c.self.port;
}

TEST(SocketOwner, AnotherUsersSocketIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    int ports[2], done[2];
    ASSERT_EQ(::pipe2(ports, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    // The other user listens on 127.0.0.1 and on the IPv6 any address of one port (IPv6 only),
    // accepts one connection and keeps it until the test is done.
    std::thread other([&] {
        const int code = as_nobody([&] {
            ::close(done[1]);  // so the test's close is seen
            Socket l = listener();
            if (l.fd < 0) return 2;
            Socket l6 = listener(Where::v6_any, port_of(l.fd));
            if (l6.fd < 0) return 3;
            const int port = port_of(l.fd);
            if (::write(ports[1], &port, sizeof port) != sizeof port) return 4;
            Socket c(::accept(l.fd, nullptr, nullptr));
            char byte;
            (void)::read(done[0], &byte, 1);
            return 0;
        });
        EXPECT_EQ(code, 0);
    });
    int port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    Socket to_them = connect_to(port);
    ASSERT_GE(to_them.fd, 0);
    EXPECT_FALSE(connection_peer_is_ours(to_them.fd));
    EXPECT_EQ(tcp_peer_owner({"127.0.0.1", port}, {"127.0.0.1", port_of(to_them.fd)}), kNobody);
    EXPECT_EQ(tcp_peer_owner({"127.0.0.1", port_of(to_them.fd)}, {"127.0.0.1", port}), ::geteuid());
    ::close(done[1]);
    other.join();
    for (int fd : {ports[0], ports[1], done[0]}) ::close(fd);
}

// Sends `fd` over the Unix socket `channel`.
bool send_fd(int channel, int fd) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(channel, &m, 0) == 1;
}

int receive_fd(int channel) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(channel, &m, 0) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

TEST(SocketOwner, AFarEndThatCannotBeFoundIsNotOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // A connection made in another network namespace, between two sockets of our own user, and
    // handed to this process: its far end is in no listing this process can ask, so it must not
    // count as ours.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        Socket control(::socket(AF_INET, SOCK_DGRAM, 0));
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (::ioctl(control.fd, SIOCSIFFLAGS, &lo) != 0) ::_exit(3);
        Socket l = listener();
        Socket client = connect_to(port_of(l.fd));
        Socket server(::accept(l.fd, nullptr, nullptr));
        // The same connection seen from this namespace: its far end is ours here.
        if (!connection_peer_is_ours(client.fd)) ::_exit(4);
        if (!send_fd(channel[1], client.fd)) ::_exit(5);
        char byte;
        (void)::read(channel[1], &byte, 1);  // held until the test is done
        ::_exit(0);
    }
    ::close(channel[1]);
    Socket handed(receive_fd(channel[0]));
    ASSERT_GE(handed.fd, 0) << "the child could not make its connection";
    EXPECT_FALSE(connection_peer_is_ours(handed.fd));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quenlo::platform
