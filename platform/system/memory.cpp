#include "platform/system/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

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

// Every synthesis detects its language, and the detector allocates and frees a few hundred
// kilobytes of scratch at the top of the heap; with the allocator's default settings each free
// gives the memory back to the system and the next call takes it again: two system calls and a
// flush of every processor's address cache per synthesis, a twentieth of the engine's processor
// time beside the synthesiser's own. So the heap keeps 4 MiB spare at its top. Fixing that turns
// off the allocator's own raising of the size from which blocks are mapped on their own; it is
// set to 4 MiB too, so blocks up to that size keep coming from the heap as they did.
void tune_heap_for_audio() {
#ifdef __GLIBC__
    static const bool once = [] {
        return mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1 && mallopt(M_TOP_PAD, 4 << 20) == 1;
    }();
    (void)once;
#endif
}

}  // namespace quenlo::platform
