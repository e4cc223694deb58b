#include "platform/system/socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quenlo::platform {
namespace {

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form, so both listings compare alike.
using Address = std::array<unsigned char, 16>;

Address mapped(std::uint32_t v4_network_order) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4_network_order, 4);
    return a;
}

std::optional<Address> parse_numeric(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return mapped(v4.s_addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    Address a{};
    std::memcpy(a.data(), v6.s6_addr, 16);
    return a;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit word of
// the address as a number in the machine's byte order, so the word's bytes in memory are the
// address's bytes.
std::optional<std::pair<Address, int>> parse_listed(std::string_view field, bool v6) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = field.substr(0, colon);
    auto port = hex32(field.substr(colon + 1));
    if (!port || *port > 0xffff || address.size() != (v6 ? 32u : 8u)) return std::nullopt;
    Address a{};
    if (!v6) {
        auto word = hex32(address);
        if (!word) return std::nullopt;
        a = mapped(*word);
    } else {
        for (int i = 0; i < 4; ++i) {
            auto word = hex32(address.substr(i * 8, 8));
            if (!word) return std::nullopt;
            std::memcpy(a.data() + i * 4, &*word, 4);
        }
    }
    return std::pair{a, static_cast<int>(*port)};
}

std::string read_all(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::optional<unsigned> find_tcp_owner(std::string_view listing, bool v6, const TcpEndpoint& peer,
                                       const TcpEndpoint& self) {
    auto peer_address = parse_numeric(peer.address);
    auto self_address = parse_numeric(self.address);
    if (!peer_address || !self_address) return std::nullopt;
    std::istringstream lines{std::string(listing)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        auto l = parse_listed(local, v6);
        auto r = parse_listed(remote, v6);
        if (!l || !r || *l != std::pair{*peer_address, peer.port} ||
            *r != std::pair{*self_address, self.port})
            continue;
        unsigned owner = 0;
        auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
        return owner;
    }
    return std::nullopt;
}

std::optional<unsigned> tcp_peer_owner(const TcpEndpoint& peer, const TcpEndpoint& self) {
    if (auto owner = find_tcp_owner(read_all("/proc/net/tcp"), false, peer, self)) return owner;
    return find_tcp_owner(read_all("/proc/net/tcp6"), true, peer, self);
}

}  // namespace quenlo::platform
