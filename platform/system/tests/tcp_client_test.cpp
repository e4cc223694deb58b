#include "platform/system/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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
    server.join();
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->size(), 40000u);
    EXPECT_EQ(received, "ping");
}

TEST(TcpClient, RefusedConnectionAndSilentPeerAreErrors) {
    std::uint16_t closed_port;
    {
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
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

}  // namespace
}  // namespace quenlo::platform
