#include "platform/system/socket_owner.h"

#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

// Lines as the kernel writes them: a listener on 127.0.0.1:8080 (0x1F90), the server's end of a
// connection from port 41394 (0xA1B2), and the client's end, owned by 1000. The tcp6 listing holds
// a client on ::ffff:127.0.0.1 and one on ::1, both of port 41395 (0xA1B3).
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
    "   1: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 101 1\n"
    "   2: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 102 1\n";
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A1B3 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 103 1\n"
    "   1: 00000000000000000000000001000000:A1B3 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 104 1\n";

TEST(SocketOwner, FindsThePeersOwnEndOnly) {
    struct Case {
        std::string_view listing;
        bool v6;
        TcpEndpoint peer, self;
        std::optional<unsigned> owner;
    } cases[] = {
        {kTcp, false, {"127.0.0.1", 41394}, {"127.0.0.1", 8080}, 1000u},
        // The ends the other way round are our own socket, not the peer's.
        {kTcp, false, {"127.0.0.1", 8080}, {"127.0.0.1", 41394}, 0u},
        {kTcp, false, {"127.0.0.1", 41395}, {"127.0.0.1", 8080}, std::nullopt},
        {kTcp, false, {"127.0.0.2", 41394}, {"127.0.0.1", 8080}, std::nullopt},
        {kTcp, false, {"127.0.0.1", 41394}, {"127.0.0.1", 8081}, std::nullopt},
        {kTcp, false, {"localhost", 41394}, {"127.0.0.1", 8080}, std::nullopt},
        {kTcp6, true, {"127.0.0.1", 41395}, {"127.0.0.1", 8080}, 1001u},
        {kTcp6, true, {"::ffff:127.0.0.1", 41395}, {"::ffff:127.0.0.1", 8080}, 1001u},
        {kTcp6, true, {"::1", 41395}, {"::1", 8080}, 1002u},
        {kTcp6, true, {"::1", 41394}, {"::1", 8080}, std::nullopt},
        {"", false, {"127.0.0.1", 41394}, {"127.0.0.1", 8080}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_tcp_owner(c.listing, c.v6, c.peer, c.self), c.owner)
            << c.peer.address << ":" << c.peer.port << " -> " << c.self.address << ":" << c.self.port
            << (c.v6 ? " in tcp6" : " in tcp");
}

// Listeners a connection to 127.0.0.1 reaches (127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1) and ones
// it does not (127.0.0.2, ::1, a connected socket on the port).
constexpr std::string_view kListeners =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 200 1\n"
    "   1: 0200007F:2329 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 201 1\n"
    "   2: 0100007F:232A 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1002        0 202 1\n"
    "   3: 0100007F:232B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 203 1\n"
    "   4: 0100007F:232B 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1004        0 204 1\n";
constexpr std::string_view kListeners6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1005        0 205 1\n"
    "   1: 00000000000000000000000001000000:2329 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1006        0 206 1\n"
    "   2: 0000000000000000FFFF00000100007F:232A 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1007        0 207 1\n";

TEST(SocketOwner, ListsEveryListenerALoopbackConnectionCanReach) {
    struct Case {
        std::string_view listing;
        bool v6;
        int port;
        std::vector<unsigned> owners;
    } cases[] = {
        {kListeners, false, 9000, {1000}},        // 0.0.0.0
        {kListeners, false, 9001, {}},            // 127.0.0.2 only
        {kListeners, false, 9002, {}},            // a connection, no listener
        {kListeners, false, 9003, {1003, 1004}},  // two sharing the port: both count
        {kListeners, false, 9004, {}},
        {kTcp, false, 8080, {0}},
        {kListeners6, true, 9000, {1005}},  // ::
        {kListeners6, true, 9001, {}},      // ::1 takes no IPv4 connection
        {kListeners6, true, 9002, {1007}},  // ::ffff:127.0.0.1
        {"", false, 9000, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_loopback_listener_owners(c.listing, c.v6, c.port), c.owners)
            << "port " << c.port << (c.v6 ? " in tcp6" : " in tcp");
}

}  // namespace
}  // namespace quenlo::platform
