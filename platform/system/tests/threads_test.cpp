/*
 * Checks that work runs on another thread with the requested stack and name, that an impossible
 * stack is an error, and what the process queries answer. The work writes to the test's locals,
 * which can be read afterwards because the call waits for the thread.
 */
#include "platform/system/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace quenlo::platform {
namespace {

TEST(ThreadWithStack, RunsTheWorkOnAThreadWithThatStackAndName) {
    // Two sizes, 8 and 24 MiB, so that one fixed stack size could not pass both; less than 1 MiB
    // extra is tolerated.
    for (std::size_t bytes : {std::size_t(8) << 20, std::size_t(24) << 20}) {
        std::size_t got = 0;
        char name[32] = {};
        bool other_thread = false;
        const auto caller = pthread_self();
        ASSERT_TRUE(run_on_thread_with_stack(bytes, "context-builder", [&] {
            other_thread = !pthread_equal(caller, pthread_self());
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &got);
            pthread_attr_destroy(&attr);
            pthread_getname_np(pthread_self(), name, sizeof name);
        }));
        EXPECT_TRUE(other_thread);
        EXPECT_GE(got, bytes);
        EXPECT_LT(got, bytes + (std::size_t(1) << 20));
        EXPECT_STREQ(name, "context-builder");  // 15 bytes, all kept
    }
}

TEST(ThreadWithStack, AnImpossibleStackIsAnError) {
    // 1 << 62 bytes is more than a process can map.
    EXPECT_FALSE(run_on_thread_with_stack(std::size_t(1) << 62, "huge", [] {}));
}

TEST(Process, ExecutableAndIdentity) {
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "threads_test");
    EXPECT_FALSE(has_package_identity());
    EXPECT_GT(process_id(), 0);
}

}  // namespace
}  // namespace quenlo::platform
