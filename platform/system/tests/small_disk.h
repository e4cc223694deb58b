// A small disk for a test: a tmpfs of a few kilobytes mounted in a mount namespace of the test
// process's own, so that a write runs out of space for real and nothing outside the test sees it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quenlo {

// The number of threads of this process, as the system counts them.
inline int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Mounts a tmpfs of `bytes` (rounded up to whole pages) on the folder `dir`, which is made. Call
// it first in a test, while the process has one thread: the namespace it makes is then the whole
// process's, and every later thread writes to the small disk too. Gives why it could not be made
// (no right to make a namespace or to mount, or threads already running), nothing on success.
inline std::optional<std::string> mount_small_disk(const std::filesystem::path& dir,
                                                   std::size_t bytes) {
    if (const int threads = process_threads(); threads != 1)
        return "the process already runs " + std::to_string(threads) + " threads";
    auto failed = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount --make-rprivate /");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "create " + dir.string() + ": " + ec.message();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("quenlo-small-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0)
        return failed("mount -t tmpfs");
    return std::nullopt;
}

}  // namespace quenlo
