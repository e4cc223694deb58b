// The user that owns the far end of a TCP connection made on this machine, as the kernel lists
// its sockets in /proc/net/tcp and /proc/net/tcp6 (for the current network namespace).
//
// Thread-safe: reads the file system only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::platform {

// One end of a connection: a numeric IPv4 or IPv6 address and a port.
struct TcpEndpoint {
    std::string address;
    int port = 0;
};

// The user id of the socket whose own end is `peer` and whose far end is `self`: for a connection
// this process accepted, `peer` is the remote end and `self` the local one. An IPv4 connection is
// also found where the peer made it from an IPv6 socket (as ::ffff:a.b.c.d). None when no such
// socket is listed: the peer is on another machine or in another network namespace, it has gone,
// or an address is not numeric.
std::optional<unsigned> tcp_peer_owner(const TcpEndpoint& peer, const TcpEndpoint& self);

// The owner of the socket in one listing (the text of /proc/net/tcp or /proc/net/tcp6; `v6`
// says which) whose local end is `peer` and remote end is `self`.
std::optional<unsigned> find_tcp_owner(std::string_view listing, bool v6, const TcpEndpoint& peer,
                                       const TcpEndpoint& self);

// The owners of the sockets listening on `port` that a connection to 127.0.0.1:`port` can reach:
// those bound to 127.0.0.1 or to the any address, IPv4 or IPv6 (a dual-stack IPv6 socket takes
// IPv4 connections too). Empty when none is listed.
std::vector<unsigned> loopback_listener_owners(int port);

// True when at least one socket listens where a connection to 127.0.0.1:`port` arrives and every
// such socket belongs to this process's user.
bool loopback_listener_is_ours(int port);

// The same, in one listing (the text of /proc/net/tcp or /proc/net/tcp6; `v6` says which).
std::vector<unsigned> find_loopback_listener_owners(std::string_view listing, bool v6, int port);

}  // namespace quenlo::platform
