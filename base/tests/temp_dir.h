// A fresh, empty folder for the running test, named after it and the test process, so that two
// checkouts' suites running at once never share one.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quenlo {

inline std::filesystem::path fresh_test_dir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::path(testing::TempDir()) /
               (std::string("quenlo_") + info->test_suite_name() + "_" + info->name() + "_" +
                std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace quenlo
