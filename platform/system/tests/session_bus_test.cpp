// Desktop requests where no bus answers: the sleep inhibitor holds nothing and fails in no way,
// and revealing falls back to xdg-open of the folder, started with an argv array.
#include "platform/system/session_bus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quenlo::platform {
namespace {
namespace fs = std::filesystem;

TEST(SessionBus, WithoutBusesKeepAwakeIsEmptyAndRevealOpensTheFolder) {
    const fs::path dir = fs::path(testing::TempDir()) / ("bus_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "My Books");
    const fs::path log = dir / "args.txt";
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log.string() << "'\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    auto hold = inhibit_sleep("Tallowby", "Making an audiobook");
    EXPECT_NE(hold, nullptr);
    hold.reset();

    const fs::path book = dir / "My Books" / "Book; rm -rf.m4b";
    std::ofstream(book) << "x";
    ASSERT_TRUE(reveal_in_file_manager(book, true));
    std::string seen;
    for (int i = 0; i < 200 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(log);
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    // One argument: the folder, whatever characters the file's name holds.
    EXPECT_EQ(seen, "1\n" + (dir / "My Books").string() + "\n");
    fs::remove_all(dir);
}

// No file manager at all: xdg-open missing from PATH, or one that finds nothing to open with.
TEST(SessionBus, RevealWithoutAFileManagerIsAnError) {
    const fs::path dir = fs::path(testing::TempDir()) / ("bus_none_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    const std::string path = std::getenv("PATH");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    setenv("PATH", (dir / "bin").c_str(), 1);
    auto missing = reveal_in_file_manager(dir, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().messages().front(), "start xdg-open") << missing.error().chain();
    {
        std::ofstream script(dir / "bin" / "xdg-open");
        script << "#!/bin/sh\nexit 3\n";
    }
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    auto failing = reveal_in_file_manager(dir, false);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message(), "xdg-open ended with exit code 3");
    setenv("PATH", path.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quenlo::platform
