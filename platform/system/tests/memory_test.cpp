#include "platform/system/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::platform {
namespace {

bool huge_pages_offered() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    return std::getline(f, modes) && modes.find("[never]") == std::string::npos;
}

// Kilobytes under `key` ("AnonHugePages:", "Rss:") in the mapping of this process that holds
// `address`.
std::uint64_t smaps_kb_at(const void* address, std::string_view key) {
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
        if (inside && line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
}

std::uint64_t huge_kb_at(const void* address) { return smaps_kb_at(address, "AnonHugePages:"); }

// Kilobytes of anonymous memory this process has resident.
std::uint64_t anonymous_kb() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Anonymous:")) return std::stoull(line.substr(10));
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

// A file of kPages pages, page i filled with the byte i + 1, removed with the object.
class PagesFile {
  public:
    static constexpr std::size_t kPages = 16;
    PagesFile() {
        std::string name =
            (std::filesystem::temp_directory_path() / "quenlo-pages-XXXXXX").string();
        fd_ = ::mkstemp(name.data());
        path_ = name;
        for (std::size_t i = 0; i < kPages; ++i) {
            const std::vector<char> page(page_size(), static_cast<char>(i + 1));
            if (::write(fd_, page.data(), page.size()) != static_cast<ssize_t>(page.size()))
                std::abort();
        }
    }
    ~PagesFile() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
    static std::size_t bytes() { return kPages * page_size(); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Pages only read leave the process and read back the same; pages the process wrote (whether
// the mapping is writable still or was made read-only after, as a library's relocated tables
// are) keep what was written; memory that maps no file is left alone.
TEST(ReleaseReadOnlyFilePages, DropsOnlyPagesTheFileStillHolds) {
    struct Case {
        const char* name;
        bool write;         // the process writes the first byte of every page
        bool then_protect;  // and then makes the mapping read-only
        bool dropped;
    };
    const Case cases[] = {
        {"read only", false, false, true},
        {"written, still writable", true, false, false},
        {"written, then read-only", true, true, false},
    };
    for (const Case& c : cases) {
        PagesFile file;
        const int prot = c.write ? PROT_READ | PROT_WRITE : PROT_READ;
        void* map = ::mmap(nullptr, file.bytes(), prot, MAP_PRIVATE, file.fd(), 0);
        ASSERT_NE(map, MAP_FAILED) << c.name;
        auto* bytes = static_cast<volatile char*>(map);
        for (std::size_t i = 0; i < PagesFile::kPages; ++i) {
            const std::size_t at = i * PagesFile::page_size();
            if (c.write) bytes[at] = 'w';
            (void)bytes[at + 1];
        }
        if (c.then_protect) {
            ASSERT_EQ(::mprotect(map, file.bytes(), PROT_READ), 0);
        }
        const std::uint64_t before = smaps_kb_at(map, "Rss:");
        EXPECT_EQ(before, file.bytes() / 1024) << c.name;

        release_read_only_file_pages(static_cast<char*>(map) + PagesFile::page_size() * 3 + 5);

        EXPECT_EQ(smaps_kb_at(map, "Rss:"), c.dropped ? 0 : before) << c.name;
        for (std::size_t i = 0; i < PagesFile::kPages; ++i) {
            const std::size_t at = i * PagesFile::page_size();
            EXPECT_EQ(bytes[at], c.write ? 'w' : static_cast<char>(i + 1))
                << c.name << " page " << i;
            EXPECT_EQ(bytes[at + 1], static_cast<char>(i + 1)) << c.name << " page " << i;
        }
        ::munmap(map, file.bytes());
    }
    // Memory of no file: a buffer of the heap and the stack.
    std::vector<char> heap(1u << 20, 'h');
    char stack[4096];
    std::memset(stack, 's', sizeof stack);
    release_read_only_file_pages(heap.data() + 100);
    release_read_only_file_pages(stack + 100);
    release_read_only_file_pages(nullptr);
    EXPECT_EQ(std::count(heap.begin(), heap.end(), 'h'), static_cast<std::ptrdiff_t>(heap.size()));
    EXPECT_EQ(std::count(stack, stack + sizeof stack, 's'),
              static_cast<std::ptrdiff_t>(sizeof stack));
}

// Freed memory inside the heap goes back to the system; what is still in use stays.
TEST(ReleaseFreeHeap, GivesBackFreedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks for itself";
#endif
    constexpr std::size_t kBlocks = 256;
    constexpr std::size_t kBlock = 64u << 10;  // under the size from which blocks are mapped alone
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
        std::memset(blocks.back(), static_cast<int>(i), kBlock);
    }
    char* kept = blocks.front();
    // Every block but the first and the last is freed; the last one keeps the heap's top in use, so
    // the freed memory lies inside the heap, where only an explicit release returns it.
    for (std::size_t i = 1; i + 1 < kBlocks; ++i) std::free(blocks[i]);
    const std::uint64_t before = anonymous_kb();
    release_free_heap();
    const std::uint64_t after = anonymous_kb();
    EXPECT_LT(after + (kBlocks - 2) * kBlock / 1024 / 2, before) << before << " kB, then " << after;
    EXPECT_EQ(std::count(kept, kept + kBlock, 0), static_cast<std::ptrdiff_t>(kBlock));
    std::free(kept);
    std::free(blocks.back());
}

// Threads that all hold heap blocks at once share at most eight arenas once the heap is tuned,
// however many processors there are (the allocator's own limit is eight per processor).
TEST(TuneHeapForAudio, ThreadsShareAtMostEightArenas) {
#ifdef __GLIBC__
    tune_heap_for_audio();
    constexpr int kThreads = 32;
    std::mutex mu;
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            std::unique_ptr<char[]> block(new char[64 * 1024]);
            std::memset(block.get(), 1, 64 * 1024);
            std::unique_lock lock(mu);
            ++holding;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        });
    std::string info;
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return holding == kThreads; });
        char* text = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        malloc_info(0, out);
        std::fclose(out);
        info.assign(text, size);
        std::free(text);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    int arenas = 0;
    for (std::size_t at = info.find("<heap nr="); at != std::string::npos;
         at = info.find("<heap nr=", at + 1))
        ++arenas;
    EXPECT_GE(arenas, 1) << info.substr(0, 200);
    EXPECT_LE(arenas, 8);
#else
    GTEST_SKIP() << "only glibc's heap has arenas";
#endif
}

}  // namespace
}  // namespace quenlo::platform
