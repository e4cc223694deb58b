// A small disk for a test: a tmpfs of a few kilobytes mounted in a mount namespace of the test
// process's own, so that a write runs out of space for real and nothing outside the test sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quenlo {

// Whether this process has a mount namespace of its own, made by enter_private_mounts.
inline bool g_private_mounts = false;

// Gives the calling thread a mount namespace of its own, in which mounts stay; the threads it
// starts from then on share it, those already running do not. A test whose fixture starts threads
// calls it at static initialisation, before any of them:
//   const std::optional<std::string> kPrivateMounts = quenlo::enter_private_mounts();
// Gives why it could not, nothing on success.
inline std::optional<std::string> enter_private_mounts() {
    if (g_private_mounts) return std::nullopt;
    auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount --make-rprivate /");
    g_private_mounts = true;
    return std::nullopt;
}

// Mounts a tmpfs of `bytes` (rounded up to whole pages) on the folder `dir`, which is made, in the
// test's own mount namespace (entered here when it has none yet, which only the calling thread and
// the threads it starts later then see). Gives why it could not be made (no right to make a
// namespace or to mount), nothing on success.
inline std::optional<std::string> mount_small_disk(const std::filesystem::path& dir,
                                                   std::size_t bytes) {
    if (auto why = enter_private_mounts()) return why;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "create " + dir.string() + ": " + ec.message();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("quenlo-small-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0)
        return std::string("mount -t tmpfs: ") + std::strerror(errno);
    return std::nullopt;
}

// Makes the small disk at `dir` read-only, so that writes to it fail as on a read-only disk
// (EROFS, which also holds for root). Gives why it could not, nothing on success.
inline std::optional<std::string> remount_read_only(const std::filesystem::path& dir) {
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0)
        return std::string("mount -o remount,ro: ") + std::strerror(errno);
    return std::nullopt;
}

// Unmounts the small disk at `dir` when dropped, lazily, so that a file still open never holds
// the test's clean-up up; an unmounted one is left as it is.
struct SmallDiskUnmount {
    std::filesystem::path dir;
    ~SmallDiskUnmount() { ::umount2(dir.c_str(), MNT_DETACH); }
};

}  // namespace quenlo
