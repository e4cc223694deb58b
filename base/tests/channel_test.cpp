/*
 * Checks a channel between threads: the order of each sender's values, how either side learns that
 * the other is gone, and how a timeout differs from the end.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/channel.h"

namespace quenlo {
namespace {

TEST(Channel, ManySendersInOrderPerSenderAndEndWhenAllAreGone) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([tx = tx, t] {
            // The value holds both sender and position: 20005 is item 5 of sender 2.
            for (int i = 0; i < 1000; ++i) tx.send(t * 10000 + i);
        });
    // Drops the original sender; while it lived, the receive loop below would not end.
    tx = Sender<int>();
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        int t = *v / 10000, i = *v % 10000;
        EXPECT_GT(i, last[t]);
        last[t] = i;
        ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 4000);
}

TEST(Channel, SenderSeesReceiverGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, TimeoutIsNotTheEnd) {
    auto [tx, rx] = make_channel<int>();
    RecvStatus status;
    EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(5), &status));
    EXPECT_EQ(status, RecvStatus::kTimeout);
    tx.send(7);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5), &status), 7);
    // With the last sender gone, an empty channel reports closed instead of a timeout.
    tx = Sender<int>();
    EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(5), &status));
    EXPECT_EQ(status, RecvStatus::kClosed);
}

}  // namespace
}  // namespace quenlo
