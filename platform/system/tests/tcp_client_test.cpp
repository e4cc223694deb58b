/*
 * Runs the TCP client against real loopback listeners, covering a full exchange, a refused
 * connection, a silent peer, the size cap and the deadline. A test connects, sets the limits it
 * needs and reads to the end, which gives the whole answer or an error whose text is compared.
 * Server threads borrow the test's listener, so they are joined before it is closed.
 */
#include "platform/system/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

namespace quenlo::platform {
namespace {

using namespace std::chrono_literals;

// A listener on an ephemeral loopback port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        // The address was bound with port 0, which lets the kernel pick a free one; getsockname
        // tells which, in network byte order.
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(TcpClient, SendsAndReadsUntilTheFarEndCloses) {
    Listener listener;
    std::string received;
    std::thread server([&] {
        const int c = ::accept(listener.fd, nullptr, nullptr);
        char buffer[64];
        const auto n = ::read(c, buffer, sizeof buffer);
        // A failed read gives -1, which would turn into a huge length if it were cast unchecked.
        received.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string answer(40000, 'x');
        ::write(c, answer.data(), answer.size());
        ::close(c);
    });
    auto client = TcpClient::connect_loopback(listener.port, 2s);
    ASSERT_TRUE(client) << client.error().chain();
    ASSERT_TRUE(client->set_read_timeout(10s));
    ASSERT_TRUE(client->write_all("ping"));
    auto answer = client->read_to_end();
    // The server thread writes `received`, so it must have ended before that string is compared.
    server.join();
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->size(), 40000u);
    EXPECT_EQ(received, "ping");
}

TEST(TcpClient, RefusedConnectionAndSilentPeerAreErrors) {
    std::uint16_t closed_port;
    {
        // Leaving the block closes the listener, so its port number is known but nothing listens
        // there any more.
        Listener gone;
        closed_port = gone.port;
    }
    auto refused = TcpClient::connect_loopback(closed_port, 2s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "Connection refused (os error 111)");

    Listener silent;  // accepts in the backlog, never answers
    auto client = TcpClient::connect_loopback(silent.port, 2s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_read_timeout(200ms));
    const auto start = std::chrono::steady_clock::now();
    auto answer = client->read_to_end();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), "the answer timed out");
    // Shows that the read really waited and did not fail at once; the bound lies 50 ms under the
    // time-out to leave some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// A peer that answers `answer` to whatever arrives, one piece every `pause`, then closes.
void answer_in_pieces(const Listener& listener, std::string answer, std::size_t piece,
                      std::chrono::milliseconds pause) {
    const int c = ::accept(listener.fd, nullptr, nullptr);
    // The last piece may be shorter, and an empty answer sends nothing and goes straight to the
    // close. With 65536-byte pieces, 1 << 20 bytes take 16 rounds.
    for (std::size_t i = 0; i < answer.size(); i += piece) {
        // The client may hang up before the answer is complete. MSG_NOSIGNAL turns that into a
        // failed send, where SIGPIPE would end the whole test process.
        if (::send(c, answer.data() + i, std::min(piece, answer.size() - i), MSG_NOSIGNAL) < 0)
            break;
        std::this_thread::sleep_for(pause);
    }
    ::close(c);
}

TEST(TcpClient, AnswerLongerThanTheCapIsAnError) {
    // The cap is inclusive: 40000 bytes pass under a cap of 40000 and 40001 do not. An empty
    // answer passes even under a cap of 0.
    struct Case {
        std::size_t answer, cap;
        bool ok;
    } cases[] = {{40000, 40000, true}, {40001, 40000, false}, {1 << 20, 100, false}, {0, 0, true}};
    for (const auto& c : cases) {
        Listener listener;
        // std::thread copies its arguments, and a copied Listener would close the same descriptor
        // a second time, hence the reference wrapper.
        std::thread server(answer_in_pieces, std::cref(listener), std::string(c.answer, 'x'),
                           std::size_t{65536}, 0ms);
        auto client = TcpClient::connect_loopback(listener.port, 2s);
        ASSERT_TRUE(client);
        auto answer = client->read_to_end(c.cap);
        server.join();
        EXPECT_EQ(answer.has_value(), c.ok) << c.answer << " bytes, cap " << c.cap;
        if (answer) {
            EXPECT_EQ(answer->size(), c.answer);
        } else {
            EXPECT_EQ(answer.error().chain(),
                      fmt::format("the answer is larger than {} bytes", c.cap));
        }
    }
}

TEST(TcpClient, TrickleEndsAtTheDeadline) {
    // Each byte comes well within the read time-out; the whole answer would take 5 s.
    Listener listener;
    std::thread server(answer_in_pieces, std::cref(listener), std::string(50, 'x'), std::size_t{1},
                       100ms);
    auto client = TcpClient::connect_loopback(listener.port, 2s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_read_timeout(1s));
    const auto start = std::chrono::steady_clock::now();
    // At one byte every 100 ms the deadline falls after about five of the 50 bytes, so the read
    // time-out of 1 s has no gap long enough to fire.
    client->set_deadline(start + 500ms);
    auto answer = client->read_to_end();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chain(), "the answer took too long");
    EXPECT_GE(took, 450ms);
    // Well below the 5 s of the full answer, so the read cannot have waited for the peer to
    // finish.
    EXPECT_LT(took, 3s);
    client = std::unexpected(Error("closed"));  // the peer sees the close and stops
    server.join();
}

}  // namespace
}  // namespace quenlo::platform
