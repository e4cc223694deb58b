// The reading of the kernel's socket-diagnostics answer. The input is a flags byte, the pair
// looked up (each end 16 address bytes and a port in network order) and the answer as received,
// at most the 4 KiB the receive takes. With the flag's low bit the answer's socket is made the
// pair looked up, so the reading goes past the comparison. An owner is only ever read from a
// whole message of the right type.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/system/socket_owner.h"
#include "base/fuzz/check.h"

namespace {

using quenlo::fuzz::require;
using quenlo::platform::detail::Endpoint;

constexpr std::size_t kEnd = 18;

Endpoint read_end(const std::uint8_t* p) {
    Endpoint e{};
    std::memcpy(e.address.data(), p, 16);
    e.port = static_cast<std::uint16_t>(p[16] << 8 | p[17]);
    return e;
}

// The socket of the answer made the pair, as the kernel writes it for the answer's family.
void write_pair(inet_diag_msg& m, const Endpoint& local, const Endpoint& remote) {
    auto put = [&](__be32(&words)[4], const Endpoint& e) {
        if (m.idiag_family == AF_INET)
            std::memcpy(&words[0], e.address.data() + 12, 4);
        else
            std::memcpy(words, e.address.data(), 16);
    };
    put(m.id.idiag_src, local);
    put(m.id.idiag_dst, remote);
    m.id.idiag_sport = htons(local.port);
    m.id.idiag_dport = htons(remote.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 2 * kEnd) return 0;
    const bool make_pair = data[0] & 1;
    const Endpoint local = read_end(data + 1);
    const Endpoint remote = read_end(data + 1 + kEnd);
    const std::size_t length = std::min<std::size_t>(size - 1 - 2 * kEnd, 4096);
    // Exactly the bytes received, so a read past them is caught.
    auto answer = std::make_unique<unsigned char[]>(length);
    std::memcpy(answer.get(), data + 1 + 2 * kEnd, length);
    constexpr std::size_t kWhole = NLMSG_LENGTH(sizeof(inet_diag_msg));
    if (make_pair && length >= kWhole) {
        inet_diag_msg m;
        std::memcpy(&m, answer.get() + NLMSG_HDRLEN, sizeof m);
        write_pair(m, local, remote);
        std::memcpy(answer.get() + NLMSG_HDRLEN, &m, sizeof m);
    }
    const auto owner = quenlo::platform::detail::owner_in_answer(
        std::span<const unsigned char>(answer.get(), length), local, remote);
    if (!owner) return 0;
    require(length >= kWhole, "an owner comes only from a whole message");
    nlmsghdr header;
    std::memcpy(&header, answer.get(), sizeof header);
    require(header.nlmsg_type == SOCK_DIAG_BY_FAMILY, "an owner comes only from a socket's answer");
    require(header.nlmsg_len >= kWhole && header.nlmsg_len <= length,
            "an owner comes only from a message within the answer");
    inet_diag_msg m;
    std::memcpy(&m, answer.get() + NLMSG_HDRLEN, sizeof m);
    require(*owner == m.idiag_uid, "the owner is the answer's user");
    return 0;
}
