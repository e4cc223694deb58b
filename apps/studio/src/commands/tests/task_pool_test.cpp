/*
 * Checks how the pool starts, reuses and ends its threads. A task gets a new thread when the
 * others are busy, idle threads are reused and end after a time limit, and destroying the pool
 * waits for the queued work. Promises and a latch tell the tests when a task has run, with limits
 * of five seconds on the waits that could fail.
 */
#include "apps/studio/src/commands/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, ATaskNeverWaitsBehindBlockedOnes) {
    TaskPool pool;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    constexpr int kBlocked = 6;
    std::latch started(kBlocked);
    for (int i = 0; i < kBlocked; ++i)
        pool.spawn([&started, gate] {
            started.count_down();
            gate.wait();
        });
    started.wait();  // every blocked task runs at once, each on its own thread
    std::promise<void> ran;
    auto done = ran.get_future();
    pool.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // Six threads are still held at the gate, so the task that ran must have had a seventh.
    EXPECT_GE(pool.threads(), static_cast<std::size_t>(kBlocked + 1));
    release.set_value();
}

TEST(TaskPool, IdleThreadsAreReusedAndEndAfterTheirLimit) {
    TaskPool pool(100ms);
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        auto done = ran.get_future();
        pool.spawn([&ran] { ran.set_value(); });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        std::this_thread::sleep_for(1ms);  // let the thread go back to waiting
    }
    // One thread would be ideal, but the pause above can't guarantee that it is waiting again, so
    // a second is allowed.
    EXPECT_LE(pool.threads(), 2u);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0u);
}

TEST(TaskPool, EndingRunsEveryQueuedTask) {
    // Declared outside the block so that it outlives the pool, whose destructor must finish all 50
    // tasks before the count is read.
    std::atomic<int> ran = 0;
    {
        TaskPool pool;
        for (int i = 0; i < 50; ++i)
            pool.spawn([&ran] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace quenlo
