/*
 * Answers both questions with a fresh statvfs call on the folder's path, so nothing is cached
 * between calls.
 */
#include "platform/system/freespace.h"

#include <sys/statvfs.h>

namespace quenlo::platform {

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize: 1000 units of 4096 are 4096000 bytes.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<bool> read_only_volume(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return (st.f_flag & ST_RDONLY) != 0;
}

}  // namespace quenlo::platform
