// The user that owns the far end of a TCP connection made on this machine, asked of the kernel
// about that one socket through the socket-diagnostics netlink interface (for the current network
// namespace), so an answer costs the same however many sockets the machine holds.
//
// Thread-safe: each call uses a netlink socket of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quenlo::platform {

// One end of a connection: a numeric IPv4 or IPv6 address and a port.
struct TcpEndpoint {
    std::string address;
    int port = 0;
};

// The user id of the socket whose own end is `peer` and whose far end is `self`: for a connection
// this process accepted, `peer` is the remote end and `self` the local one. None when the kernel
// holds no such socket (another machine, another network namespace, gone), when it is only a
// closed connection's remains (TIME_WAIT, which no user owns), or when an address is not numeric.
// An IPv4 pair also finds an IPv6 socket that holds it as ::ffff:a.b.c.d.
std::optional<unsigned> tcp_peer_owner(const TcpEndpoint& peer, const TcpEndpoint& self);

// For a connected TCP socket `fd` of this process: true only when the socket at its far end
// (whose own end is this connection's remote end and whose far end is this connection's local
// end) belongs to this process's user, also while it waits in its listener's queue. False when
// it belongs to anyone else, is only a closed connection's remains, or cannot be found.
bool connection_peer_is_ours(int fd);

namespace detail {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so both families compare alike.
using Address = std::array<unsigned char, 16>;

struct Endpoint {
    Address address;
    std::uint16_t port;
    bool operator==(const Endpoint&) const = default;
};

// The owner that the kernel's answer to an exact lookup names for the socket whose own end is
// `local` and whose far end is `remote` (see `tcp_peer_owner`); none for an error, a malformed or
// cut answer, another pair, or a closed connection's remains. `answer` holds the bytes received,
// aligned as a netlink message header.
std::optional<unsigned> owner_in_answer(std::span<const unsigned char> answer,
                                        const Endpoint& local, const Endpoint& remote);

}  // namespace detail

}  // namespace quenlo::platform
