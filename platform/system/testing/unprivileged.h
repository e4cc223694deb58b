// Runs part of a test as an unprivileged user, so that file permissions hold for it as they do
// for a user: the tests run as root, which reads and writes whatever the mode bits say.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

namespace quenlo {

// The user and group "nobody".
inline constexpr uid_t kUnprivilegedId = 65534;

// Gives `path` and everything under it to the unprivileged user (links themselves, not their
// targets). Does nothing unless the test runs as root.
inline void give_to_unprivileged(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    namespace fs = std::filesystem;
    (void)::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
}

// Runs `body` in a child process and answers its exit code, `body`'s answer (-1 when no child
// ran, 128 + the signal when one killed it). Run as root, the child first drops every group and
// its user to the unprivileged ones; nullopt when that is impossible. `body` reports through its
// answer alone: assertions in the child reach no one.
inline std::optional<int> run_unprivileged(const std::function<int()>& body) {
    constexpr int kCannotDrop = 125;
    const bool root = ::geteuid() == 0;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (root && (::setgroups(0, nullptr) != 0 ||
                     ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                     ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0))
            ::_exit(kCannotDrop);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace quenlo
