// Counting the work on threads of its own, and quitting: stops asked once, new work refused, a
// bounded wait for the work under way.
#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(Workers, QuitAsksEveryStopOnceAndWaitsForTheWorkUnderWay) {
    Workers workers;
    std::atomic<bool> cancel{false};
    int asked = 0;
    workers.on_quit([&] {
        ++asked;
        cancel = true;
    });
    auto token = workers.enter();
    ASSERT_TRUE(token);
    EXPECT_FALSE(workers.stop_token().stop_requested());
    // The work stops at its next look at the flag, a little after the stop.
    std::thread work([&, held = std::move(*token)]() mutable {
        while (!cancel) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        Workers::Token done = std::move(held);
    });
    EXPECT_TRUE(workers.quit(10s));
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(workers.quitting());
    EXPECT_TRUE(workers.stop_token().stop_requested());
    // Nothing new begins; a second quit asks nothing again; a stop registered late runs at once.
    EXPECT_FALSE(workers.enter());
    EXPECT_TRUE(workers.quit(0ms));
    EXPECT_EQ(asked, 1);
    bool late = false;
    workers.on_quit([&] { late = true; });
    EXPECT_TRUE(late);
    work.join();
}

TEST(Workers, TheWaitEndsAtItsLimitWhileWorkHoldsOn) {
    Workers workers;
    auto token = workers.enter();
    ASSERT_TRUE(token);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(workers.quit(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(workers.running(), 1u);
    // Letting go later wakes a second wait at once.
    auto waited = std::async(std::launch::async, [&] { return workers.quit(10s); });
    std::this_thread::sleep_for(20ms);
    token.reset();
    EXPECT_TRUE(waited.get());
}

TEST(Workers, TokensLetGoOnManyThreadsAtOnceAreEachCounted) {
    // Leaving counts down under the lock: a count lost between threads would leave quit waiting
    // for work that has ended.
    Workers workers;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                auto token = workers.enter();
                ASSERT_TRUE(token);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(workers.running(), 0u);
    EXPECT_TRUE(workers.quit(0ms));
}

TEST(Workers, TheLastTokenLetGoEndsTheWaitAtOnceNotAtItsLimit) {
    Workers workers;
    auto token = workers.enter();
    ASSERT_TRUE(token);
    const auto start = std::chrono::steady_clock::now();
    auto waited = std::async(std::launch::async, [&] { return workers.quit(120s); });
    std::this_thread::sleep_for(20ms);
    token.reset();
    EXPECT_TRUE(waited.get());
    // Woken by the release, not by the end of its limit; the bound is loose for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

}  // namespace
}  // namespace quenlo
