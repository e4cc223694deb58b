#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

namespace quenlo::platform {
namespace {

using detail::Address;
using detail::Endpoint;

Address mapped(const void* v4_network_order) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4_network_order, 4);
    return a;
}

bool is_mapped(const Address& a) {
    static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

std::optional<Address> parse_numeric(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(&v4.s_addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    Address a{};
    std::memcpy(a.data(), v6.s6_addr, 16);
    return a;
}

// An address as the kernel writes it in a diagnostics id: the first 4 bytes for IPv4, all 16
// for IPv6.
Address from_diag(std::uint8_t family, const __be32 (&words)[4]) {
    if (family == AF_INET) return mapped(&words[0]);
    Address a{};
    std::memcpy(a.data(), words, 16);
    return a;
}

void to_diag(bool v4, const Address& a, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    if (v4)
        std::memcpy(&words[0], a.data() + 12, 4);
    else
        std::memcpy(words, a.data(), 16);
}

std::optional<Endpoint> endpoint(const TcpEndpoint& e) {
    auto a = parse_numeric(e.address);
    if (!a || e.port < 0 || e.port > 0xffff) return std::nullopt;
    return Endpoint{*a, static_cast<std::uint16_t>(e.port)};
}

std::optional<Endpoint> endpoint(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        return Endpoint{mapped(&v4.sin_addr.s_addr), ntohs(v4.sin_port)};
    }
    if (s.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
        Address a{};
        std::memcpy(a.data(), v6.sin6_addr.s6_addr, 16);
        return Endpoint{a, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
}

// Closes the netlink socket on every path.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<unsigned> ask_kernel(const Endpoint& local, const Endpoint& remote) {
    // A pair of IPv4 (or IPv4-mapped) ends is looked up as IPv4: the kernel then also finds an
    // IPv6 socket that holds the pair in mapped form.
    const bool v4 = is_mapped(local.address) && is_mapped(remote.address);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = v4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    auto& id = message.request.id;
    id.idiag_sport = htons(local.port);
    id.idiag_dport = htons(remote.port);
    to_diag(v4, local.address, id.idiag_src);
    to_diag(v4, remote.address, id.idiag_dst);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return std::nullopt;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;
    // The kernel answers an exact request with one message: the socket, or an error.
    alignas(nlmsghdr) unsigned char answer[4096];
    ssize_t got;
    do {
        got = ::recv(nl.fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    return detail::owner_in_answer(std::span(answer, static_cast<std::size_t>(got)), local, remote);
}

}  // namespace

std::optional<unsigned> detail::owner_in_answer(std::span<const unsigned char> answer,
                                                const Endpoint& local, const Endpoint& remote) {
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (!NLMSG_OK(reply, answer.size()) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // Where no socket holds the pair, the kernel answers with the listener on the port instead:
    // only the very pair counts.
    const Endpoint found_local{from_diag(found->idiag_family, found->id.idiag_src),
                               ntohs(found->id.idiag_sport)};
    const Endpoint found_remote{from_diag(found->idiag_family, found->id.idiag_dst),
                                ntohs(found->id.idiag_dport)};
    if (found_local != local || found_remote != remote) return std::nullopt;
    // A socket no process holds (no inode) is either waiting in its listener's queue, and then
    // the listener's owner's, or the remains of a connection its owner closed, which the kernel
    // reports as user 0's: those count as no one's.
    const bool queued = found->idiag_state == TCP_ESTABLISHED ||
                        found->idiag_state == TCP_SYN_RECV || found->idiag_state == TCP_CLOSE_WAIT;
    if (found->idiag_inode == 0 && !queued) return std::nullopt;
    return found->idiag_uid;
}

std::optional<unsigned> tcp_peer_owner(const TcpEndpoint& peer, const TcpEndpoint& self) {
    auto p = endpoint(peer);
    auto s = endpoint(self);
    if (!p || !s) return std::nullopt;
    return ask_kernel(*p, *s);
}

bool connection_peer_is_ours(int fd) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_size = sizeof mine, theirs_size = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0)
        return false;
    auto self = endpoint(mine);
    auto peer = endpoint(theirs);
    if (!self || !peer) return false;
    // A connection still waiting in the listener's queue is held by the listener's owner.
    const auto owner = ask_kernel(*peer, *self);
    return owner && *owner == ::geteuid();
}

}  // namespace quenlo::platform
