// Ending the program in order: the process ends only once the work under way has stopped at a
// safe point, and the caller gets its answer at once.
#include "apps/studio/src/program/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "base/workers.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

// Each row runs in a fresh process, since ending the program ends that process. A worker is in
// the middle of a piece when the ending begins; it stops only when quitting asks it to and the
// caller of `end_program` has its answer, and says so before it gives its token back.
TEST(Quit, TheProcessEndsOnlyOnceTheWorkUnderWayHasStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int code : {0, 3}) {
        EXPECT_EXIT(
            {
                Workers workers;
                std::atomic<bool> asked{false};
                std::atomic<bool> answered{false};
                workers.on_quit([&asked] { asked = true; });
                std::promise<void> in_piece;
                std::thread([&] {
                    auto token = workers.enter();
                    if (!token) std::_Exit(90);
                    in_piece.set_value();
                    while (!asked || !answered) std::this_thread::sleep_for(5ms);
                    std::fputs("the piece stopped at a safe point\n", stderr);
                }).detach();
                in_piece.get_future().wait();
                end_program(workers, code);
                answered = true;
                // The ending thread ends the process; this one only waits for it.
                for (;;) std::this_thread::sleep_for(1h);
            },
            testing::ExitedWithCode(code), "the piece stopped at a safe point")
            << "code " << code;
    }
}

}  // namespace
}  // namespace quenlo
