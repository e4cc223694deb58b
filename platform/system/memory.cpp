#include "platform/system/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quenlo::platform {

namespace {

// A transparent huge page covers 2 MiB; a smaller range could not hold a whole one, and marking
// small ranges would split the allocator's heap mappings for nothing.
constexpr std::size_t kMinimum = 4u << 20;

}  // namespace

void prefer_large_pages(void* data, std::size_t bytes) {
    if (data == nullptr || bytes < kMinimum) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + bytes) & ~(page - 1);
    if (end <= first) return;
    // Refused where transparent huge pages are not built in or turned off; the memory then
    // works as before.
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace quenlo::platform
