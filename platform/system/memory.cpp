#include "platform/system/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
// Each of those spare tops is kept in every arena, and the allocator gives threads arenas of their
// own, up to eight per processor: a program whose many threads each once held a text's samples
// (the speech service's pool) kept that much in each of them for good. Eight arenas bound it.
void tune_heap_for_audio() {
#ifdef __GLIBC__
    static const bool once = [] {
        return mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1 && mallopt(M_TOP_PAD, 4 << 20) == 1 &&
               mallopt(M_ARENA_MAX, 8) == 1;
    }();
    (void)once;
#endif
}

void release_free_heap() {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

namespace {

// One mapping of /proc/self/smaps.
struct Mapping {
    std::uintptr_t from = 0, to = 0;
    std::string perms;             // "r-xp" and the like
    std::string device, inode;     // of the mapped file; inode "0" for anonymous memory
    std::uint64_t written_kb = 0;  // private copies of pages, resident or swapped out
};

std::vector<Mapping> read_mappings() {
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        const std::size_t dash = range.find('-');
        // A mapping's first line starts with its address range; the others are "Key: value kB".
        if (dash != std::string::npos && range.back() != ':' && !inode.empty()) {
            Mapping m;
            m.from = std::stoull(range.substr(0, dash), nullptr, 16);
            m.to = std::stoull(range.substr(dash + 1), nullptr, 16);
            m.perms = perms;
            m.device = device;
            m.inode = inode;
            out.push_back(std::move(m));
        } else if (!out.empty() && (range == "Anonymous:" || range == "Swap:")) {
            out.back().written_kb += std::stoull(perms);
        }
    }
    return out;
}

}  // namespace

void release_read_only_file_pages(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::vector<Mapping> mappings = read_mappings();
    const Mapping* home = nullptr;
    for (const Mapping& m : mappings)
        if (m.from <= at && at < m.to) home = &m;
    if (home == nullptr || home->inode == "0") return;
    for (const Mapping& m : mappings) {
        if (m.device != home->device || m.inode != home->inode) continue;
        // Only private mappings that are not writable and hold no page the process wrote: their
        // pages hold what the file holds, so dropping them loses nothing.
        const bool read_only_private =
            m.perms.size() == 4 && m.perms[1] != 'w' && m.perms[3] == 'p';
        if (!read_only_private || m.written_kb != 0) continue;
        (void)::madvise(reinterpret_cast<void*>(m.from), m.to - m.from, MADV_DONTNEED);
    }
}

}  // namespace quenlo::platform
