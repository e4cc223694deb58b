/*
 * Reads one named file out of many child folders and tells when a folder must be listed again. The
 * readers open everything relative to a descriptor of the parent and pass over children whose file
 * cannot be read, so one bad child does not fail the rest. FolderListing::relist compares a stamp
 * of device, inode and modification time with the one kept from its last listing.
 */
#include "platform/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/file_reads.h"

namespace quenlo {

namespace {

// The bytes of the regular files directly in the open folder `fd` (links followed), which this
// takes over.
std::uint64_t regular_bytes(int fd) {
    // The listing owns the descriptor from here and closes it, even when it cannot be listed.
    Listing listing(fd);
    std::uint64_t total = 0;
    if (!listing.d) return total;
    while (const char* n = listing.next()) {
        struct stat st {};
        // Subfolders are not counted or entered: files of 100 and 250 bytes beside a subfolder
        // give 350.
        if (::fstatat(::dirfd(listing.d), n, &st, 0) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

// The file of one child folder with the size of that folder's regular files; none when the
// folder or its file cannot be read.
std::optional<SizedChildFile> read_sized_child(int at, const char* child, const std::string& file,
                                               std::size_t max_bytes) {
    int folder = ::openat(at, child, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    // Starts as a failure, so a file that cannot be opened and one that cannot be read take the
    // same way out.
    Result<std::string> text = fail("");
    if (auto opened = open_for_reading(folder, file.c_str())) text = read_whole(*opened, max_bytes);
    // Closed by hand only here; on success regular_bytes takes the descriptor over.
    if (!text) {
        ::close(folder);
        return std::nullopt;
    }
    return SizedChildFile{child, std::move(*text), regular_bytes(folder)};
}

}  // namespace

std::vector<std::string> read_child_files(const std::filesystem::path& dir,
                                          std::string_view file_name, std::size_t max_bytes) {
    std::vector<std::string> out;
    Listing listing(dir);
    if (!listing.d) return out;
    // Each file is opened by its name inside the folder, so the folder's own path is looked up
    // once, not once per record.
    std::string name;
    while (const char* child = listing.next()) {
        name.assign(child).append("/").append(file_name);
        auto file = open_for_reading(::dirfd(listing.d), name.c_str());
        // Also passes over children that are not folders, since a path through them does not open.
        if (!file) continue;
        if (auto text = read_whole(*file, max_bytes)) out.push_back(std::move(*text));
    }
    return out;
}

std::vector<SizedChildFile> read_child_files_sized(const std::filesystem::path& dir,
                                                   std::string_view file_name,
                                                   std::size_t max_bytes) {
    std::vector<SizedChildFile> out;
    Listing listing(dir);
    if (!listing.d) return out;
    const std::string file(file_name);
    while (const char* child = listing.next()) {
        if (auto read = read_sized_child(::dirfd(listing.d), child, file, max_bytes))
            out.push_back(std::move(*read));
    }
    return out;
}

std::vector<std::optional<SizedChildFile>> read_named_child_files(
    const std::filesystem::path& dir, std::span<const std::string> names,
    std::string_view file_name, std::size_t max_bytes, bool sized) {
    // One slot per name, in the order of `names`: a child that cannot be read leaves its slot
    // empty, and a parent that cannot be opened leaves them all empty.
    std::vector<std::optional<SizedChildFile>> out(names.size());
    const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return out;
    const std::string file(file_name);
    std::string path;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!sized) {
            // The file by its path inside the folder: one look-up, and no descriptor of the
            // folder to open and close.
            path.assign(names[i]).append("/").append(file);
            auto opened = open_for_reading(at, path.c_str());
            if (!opened) continue;
            if (auto text = read_whole(*opened, max_bytes))
                out[i] = SizedChildFile{names[i], std::move(*text), 0};
            continue;
        }
        out[i] = read_sized_child(at, names[i].c_str(), file, max_bytes);
    }
    ::close(at);
    return out;
}

// A folder's modification time moves when an entry is added, removed or renamed, not when a file
// deeper down is rewritten. Seconds and nanoseconds become one number: 5 s and 7 ns give
// 5'000'000'007.
Result<PathStamp> path_stamp(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
    return PathStamp{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    Listing listing(dir);
    if (!listing.d) return out;
    while (const char* n = listing.next()) out.emplace_back(n);
    return out;
}

std::optional<std::pair<FolderListing::Seen, std::vector<std::string>>> FolderListing::relist(
    const std::filesystem::path& dir) {
    constexpr std::int64_t kSettleNs = 2'000'000'000;
    auto stamp = path_stamp(dir);
    if (!stamp) {
        // A folder that vanishes after a listing is reported as other_folder once; further calls
        // give relisted with no names until it is back.
        const bool was = listed_;
        listed_ = false;
        if (!was) return std::pair{Seen::relisted, std::vector<std::string>{}};
        return std::pair{Seen::other_folder, std::vector<std::string>{}};
    }
    // An equal stamp counts only when the last listing ran over two seconds after the change, as a
    // later change within the clock's granularity could carry the same time. Changed at 10 s and
    // listed at 11 s, it is listed again; listed at 12.5 s, it is not.
    if (listed_ && *stamp == stamp_ && listed_ns_ - stamp->changed_ns > kSettleNs)
        return std::nullopt;
    const Seen seen = listed_ && (stamp_.device != stamp->device || stamp_.inode != stamp->inode)
                          ? Seen::other_folder
                          : Seen::relisted;
    // Time and stamp are both taken before the names are read, so a change during the listing is
    // not mistaken for one already seen.
    listed_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::vector<std::string> names = folder_names(dir);
    // The system returns names in no set order.
    std::sort(names.begin(), names.end());
    stamp_ = *stamp;
    listed_ = true;
    return std::pair{seen, std::move(names)};
}

}  // namespace quenlo
