// Work handed to a kept thread: taken in order, off the giving thread, all of it by `close`; and
// the kept threads serve one hand-off after another.
#include "base/hand_off.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quenlo {
namespace {

TEST(HandOff, TakesEveryItemInOrderOffTheGivingThreadByClose) {
    for (int round = 0; round < 3; ++round) {
        std::vector<int> taken;
        std::vector<std::thread::id> takers;
        HandOff<int> hand_off([&](int& v) {
            // Slow enough that items queue behind it.
            if (v % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            taken.push_back(v);
            takers.push_back(std::this_thread::get_id());
        });
        std::vector<int> given;
        for (int i = 0; i < 500; ++i) {
            hand_off.give(i);
            given.push_back(i);
        }
        hand_off.close();
        EXPECT_EQ(taken, given);
        for (auto id : takers) EXPECT_NE(id, std::this_thread::get_id());
    }
}

// Hand-offs open at once each have a thread: the one opened last is closed first, while the
// first still holds its thread, and neither waits for the other.
TEST(HandOff, HandOffsOpenAtOnceEachHaveAThread) {
    for (int round = 0; round < 20; ++round) {
        int first_taken = 0, second_taken = 0;
        HandOff<int> first([&](int&) { ++first_taken; });
        HandOff<int> second([&](int&) { ++second_taken; });
        first.give(1);
        second.give(2);
        second.close();
        EXPECT_EQ(second_taken, 1);
        first.close();
        EXPECT_EQ(first_taken, 1);
    }
}

TEST(HandOff, TheDestructorWaitsForWhatWasGiven) {
    std::vector<int> taken;
    {
        HandOff<int> hand_off([&](int& v) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            taken.push_back(v);
        });
        for (int i = 0; i < 20; ++i) hand_off.give(i);
    }
    EXPECT_EQ(taken.size(), 20u);
}

}  // namespace
}  // namespace quenlo
