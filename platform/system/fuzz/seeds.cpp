// Writes the seed inputs of fuzz_socket_answer into <folder>/fuzz_socket_answer/: answers as the
// kernel writes them for an IPv4 and an IPv6 pair, for the listener instead of the pair, and an
// error.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// One end of a connection: sixteen address bytes in network order and a port in host order. An
// IPv4 address is held in its IPv4-mapped IPv6 form.
struct End {
    unsigned char address[16];
    std::uint16_t port;
};

// Builds ::ffff:a.b.c.d. The value 0x7f000001 becomes 7f 00 00 01 in bytes 12 to 15, after the two
// ff bytes at 10 and 11.
End v4_end(std::uint32_t host_order, std::uint16_t port) {
    End e{};
    e.address[10] = e.address[11] = 0xff;
    const std::uint32_t n = htonl(host_order);
    std::memcpy(e.address + 12, &n, 4);
    e.port = port;
    return e;
}

// All address bytes but the last stay zero, so a `last` of 1 gives the loopback address ::1.
End v6_end(std::uint8_t last, std::uint16_t port) {
    End e{};
    e.address[15] = last;
    e.port = port;
    return e;
}

// Writes the 18 bytes that the fuzz target's read_end takes back, the port high byte first: 51000
// is 0xC738 and goes out as c7 38.
void put_end(std::string& out, const End& e) {
    out.append(reinterpret_cast<const char*>(e.address), 16);
    out += static_cast<char>(e.port >> 8);
    out += static_cast<char>(e.port & 0xff);
}

// The flags byte, the pair, then one answer message.
std::string seed(const End& local, const End& remote, std::uint16_t type, const void* body,
                 std::size_t body_size) {
    // A zero flags byte leaves the answer's socket as written here; with the low bit set the
    // target would overwrite it with the pair, and the listener seed would lose its point.
    std::string out(1, '\0');
    put_end(out, local);
    put_end(out, remote);
    nlmsghdr h{};
    // The length covers the header and the body, which matches the bytes appended below.
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_size));
    h.nlmsg_type = type;
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(static_cast<const char*>(body), body_size);
    return out;
}

// `local` and `remote` are the pair looked up, while `found` is the local end the answer reports.
// Passing a different `found` makes an answer for another socket.
std::string socket_seed(bool v4, const End& local, const End& remote, const End& found,
                        std::uint8_t state, std::uint32_t inode) {
    inet_diag_msg m{};
    m.idiag_family = v4 ? AF_INET : AF_INET6;
    m.idiag_state = state;
    m.idiag_uid = 1000;
    m.idiag_inode = inode;
    auto put = [&](__be32(&words)[4], const End& e) {
        if (v4)
            std::memcpy(&words[0], e.address + 12, 4);
        else
            std::memcpy(words, e.address, 16);
    };
    // For IPv4 only the first of the four address words is filled; the others stay zero from the
    // initialiser.
    put(m.id.idiag_src, found);
    put(m.id.idiag_dst, remote);
    m.id.idiag_sport = htons(found.port);
    m.id.idiag_dport = htons(remote.port);
    return seed(local, remote, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_socket_answer";
    std::filesystem::create_directories(folder);
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    const End a = v4_end(0x7f000001, 51000), b = v4_end(0x7f000001, 47821);
    write("v4", socket_seed(true, a, b, a, TCP_ESTABLISHED, 4242));
    write("v4_queued", socket_seed(true, a, b, a, TCP_SYN_RECV, 0));
    write("v4_listener", socket_seed(true, a, b, v4_end(0, 51000), TCP_LISTEN, 99));
    const End c = v6_end(1, 40000), d = v6_end(1, 47821);
    write("v6_closed", socket_seed(false, c, d, c, TCP_TIME_WAIT, 0));
    nlmsgerr error{};
    // Netlink reports a failure as a negated errno value; -2 is ENOENT.
    error.error = -2;
    write("error", seed(a, b, NLMSG_ERROR, &error, sizeof error));
    return 0;
}
