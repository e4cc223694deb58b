/*
 * Checks how a process's ancestry is read: parse_stat_parent against fixed stat lines, then
 * process_chain and parent_process_id against the ids that getpid and getppid report for the
 * running test.
 */
#include "platform/system/process_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace quenlo::platform {
namespace {

// A name may hold parentheses and spaces itself, so the parent is the second field after the last
// ")": "(odd) S 3 name) R 99" gives 99, not 3.
TEST(ProcessTree, ParentFieldAfterTheLastParenthesis) {
    struct Case {
        std::string stat;
        std::optional<std::uint32_t> parent;
    } cases[] = {
        {"4242 (bash) S 17 4242 4242 0 -1", 17},
        {"4242 (odd) S 3 name) R 99 1 1", 99},  // the name holds ") "
        {"4242 (a b) S  5 1", 5},
        {"1 (init) S 0 1 1", 0},
        {"4242 (bash) S", std::nullopt},
        {"4242 bash S 17", std::nullopt},
        {"4242 (bash) S x 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat_parent(c.stat), c.parent) << c.stat;
}

TEST(ProcessTree, ChainStartsWithTheProcessAndFollowsItsParents) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto chain = process_chain(self, 16);
    // Ends the test on a shorter chain, since chain[1] is read below.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], self);
    EXPECT_EQ(chain[1], static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(parent_process_id(self), static_cast<std::uint32_t>(::getppid()));
    // The limit counts the process itself, so 1 leaves out the parent.
    EXPECT_EQ(process_chain(self, 1), std::vector<std::uint32_t>{self});
    EXPECT_TRUE(process_chain(self, 0).empty());
    // No entry for an id that no process has.
    EXPECT_EQ(process_chain(4'000'000'000u, 16), std::vector<std::uint32_t>{4'000'000'000u});
}

}  // namespace
}  // namespace quenlo::platform
