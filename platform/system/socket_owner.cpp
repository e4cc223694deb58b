#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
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

// The fields of one listing line up to the owner: sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid ...
struct Listed {
    std::string local, remote, state, uid;
};

std::optional<Listed> listed_fields(const std::string& line) {
    std::istringstream fields(line);
    std::string slot, queues, timer, retransmits;
    Listed l;
    if (!(fields >> slot >> l.local >> l.remote >> l.state >> queues >> timer >> retransmits >>
          l.uid))
        return std::nullopt;
    return l;
}

std::optional<unsigned> parse_uid(std::string_view uid) {
    unsigned owner = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return owner;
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
        auto fields = listed_fields(line);
        if (!fields) continue;
        auto l = parse_listed(fields->local, v6);
        auto r = parse_listed(fields->remote, v6);
        if (!l || !r || *l != std::pair{*peer_address, peer.port} ||
            *r != std::pair{*self_address, self.port})
            continue;
        return parse_uid(fields->uid);
    }
    return std::nullopt;
}

std::vector<unsigned> find_loopback_listener_owners(std::string_view listing, bool v6, int port) {
    constexpr std::string_view kListen = "0A";
    const Address reachable[] = {*parse_numeric("127.0.0.1"), *parse_numeric("0.0.0.0"),
                                 *parse_numeric("::")};
    std::vector<unsigned> owners;
    std::istringstream lines{std::string(listing)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        auto fields = listed_fields(line);
        if (!fields || fields->state != kListen) continue;
        auto l = parse_listed(fields->local, v6);
        if (!l || l->second != port) continue;
        if (std::find(std::begin(reachable), std::end(reachable), l->first) == std::end(reachable))
            continue;
        // A line whose owner cannot be read counts as a stranger's.
        owners.push_back(parse_uid(fields->uid).value_or(~0u));
    }
    return owners;
}

std::vector<unsigned> loopback_listener_owners(int port) {
    auto owners = find_loopback_listener_owners(read_all("/proc/net/tcp"), false, port);
    for (unsigned owner : find_loopback_listener_owners(read_all("/proc/net/tcp6"), true, port))
        owners.push_back(owner);
    return owners;
}

std::optional<unsigned> tcp_peer_owner(const TcpEndpoint& peer, const TcpEndpoint& self) {
    if (auto owner = find_tcp_owner(read_all("/proc/net/tcp"), false, peer, self)) return owner;
    return find_tcp_owner(read_all("/proc/net/tcp6"), true, peer, self);
}

bool loopback_listener_is_ours(int port) {
    const auto owners = loopback_listener_owners(port);
    const unsigned self = ::geteuid();
    return !owners.empty() &&
           std::all_of(owners.begin(), owners.end(), [&](unsigned o) { return o == self; });
}

}  // namespace quenlo::platform
