/*
 * Asks free_space about a folder that exists and one that does not, expecting a positive figure
 * and an empty optional.
 */
#include "platform/system/freespace.h"

#include <gtest/gtest.h>

namespace quenlo::platform {
namespace {

TEST(FreeSpace, ReadsTheVolumeOrGivesNone) {
    const auto here = free_space(std::filesystem::temp_directory_path());
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
    EXPECT_FALSE(free_space("/no/such/folder/anywhere").has_value());
}

}  // namespace
}  // namespace quenlo::platform
