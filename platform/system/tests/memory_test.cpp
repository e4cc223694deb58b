#include "platform/system/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quenlo::platform {
namespace {

bool huge_pages_offered() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    return std::getline(f, modes) && modes.find("[never]") == std::string::npos;
}

// Kilobytes of huge pages in the mapping of this process that holds `address`.
std::uint64_t huge_kb_at(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= a && a < to;
            continue;
        }
        if (inside && line.starts_with("AnonHugePages:")) return std::stoull(line.substr(14));
    }
    return 0;
}

TEST(PreferLargePages, AFilledLargeBufferTakesHugePages) {
    if (!huge_pages_offered()) GTEST_SKIP() << "transparent huge pages are turned off";
    constexpr std::size_t kBytes = 16u << 20;
    std::unique_ptr<char[]> buffer(new char[kBytes]);
    prefer_large_pages(buffer.get(), kBytes);
    std::memset(buffer.get(), 1, kBytes);
    EXPECT_GT(huge_kb_at(buffer.get() + kBytes / 2), 0u);
}

// The hint keeps what a buffer holds, whatever its size and alignment, and takes a null pointer.
TEST(PreferLargePages, KeepsTheContents) {
    for (std::size_t bytes :
         {std::size_t{0}, std::size_t{100}, std::size_t{5u << 20} + 3, std::size_t{9u << 20}}) {
        std::vector<char> buffer(bytes + 1);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 7 + 1);
        const auto copy = buffer;
        prefer_large_pages(buffer.data() + 1, bytes);
        EXPECT_EQ(buffer, copy) << bytes;
    }
    prefer_large_pages(nullptr, 1u << 30);
}

}  // namespace
}  // namespace quenlo::platform
