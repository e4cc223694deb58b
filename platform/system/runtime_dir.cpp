/*
 * Picks, creates and locks down the per-user runtime folder. The choice of path works on a
 * RuntimeDirEnv value, so it can be run with other values than the process's own, though it still
 * looks at the file system and, without HOME, at the password database. runtime_dir joins the
 * steps in order: take the variables, choose the path, create what is missing, then check the last
 * folder. Nothing is cached, so each call does all of it again.
 */
#include "platform/system/runtime_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppId = "app.quenlo.studio";

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool usable_runtime_dir(const std::string& dir) {
    if (dir.empty() || dir.front() != '/') return false;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid()) return false;
    // AT_EACCESS tests with the effective ids, the same ones the owner check uses; a plain access
    // call would test the real ids.
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> password_home() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
    // so both are tested.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    // pw_dir points into `buf`, which ends with this function, so the text is copied out.
    return std::string(found->pw_dir);
}

// Creates the folders up to `dir` that are missing, each mode 0700.
Status create_missing(const fs::path& dir) {
    // The folder itself is tried first and its parents only after ENOENT. EEXIST also covers a
    // file or link of that name, which the open in ensure_private_dir then refuses.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    // The recursion ends at the root, which is its own parent, or at the first part of a relative
    // path, whose parent is empty.
    if (errno != ENOENT || dir.parent_path().empty() || dir.parent_path() == dir)
        return std::unexpected(errno_error(errno).context(fmt::format("create {}", dir.string())));
    RETURN_IF_ERROR(create_missing(dir.parent_path()));
    // Another process may have created the folder since the first try, so EEXIST is success here
    // too.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return std::unexpected(errno_error(errno).context(fmt::format("create {}", dir.string())));
}

}  // namespace

RuntimeDirEnv RuntimeDirEnv::from_process() {
    return {env_var("XDG_RUNTIME_DIR"), env_var("XDG_CACHE_HOME"), env_var("HOME")};
}

Result<fs::path> runtime_dir_path(const RuntimeDirEnv& env) {
    if (env.xdg_runtime_dir && usable_runtime_dir(*env.xdg_runtime_dir))
        return fs::path(*env.xdg_runtime_dir) / kAppId;
    fs::path cache;
    if (env.xdg_cache_home && !env.xdg_cache_home->empty() && env.xdg_cache_home->front() == '/') {
        cache = *env.xdg_cache_home;
    } else {
        auto home = env.home && !env.home->empty() ? env.home : password_home();
        if (!home) return fail("no home folder for the runtime folder");
        cache = fs::path(*home) / ".cache";
    }
    return cache / kAppId / "run";
}

Status ensure_private_dir(const fs::path& dir) {
    RETURN_IF_ERROR(create_missing(dir));
    // The checks and the mode change below go through this descriptor, so they concern one and the
    // same folder even if the name is replaced meanwhile.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept because lstat may overwrite errno.
        int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(fmt::format("{} is a symbolic link", dir.string()));
        if (err == ENOTDIR) return fail(fmt::format("{} is not a folder", dir.string()));
        return std::unexpected(errno_error(err).context(fmt::format("open {}", dir.string())));
    }
    struct stat st {};
    Status result;
    // The mask includes the set-id and sticky bits, so 0755 and 02700 both lead to fchmod, while
    // exactly 0700 is left untouched.
    if (::fstat(fd, &st) != 0) {
        result = std::unexpected(errno_error(errno).context(fmt::format("stat {}", dir.string())));
    } else if (st.st_uid != ::geteuid()) {
        result = fail(fmt::format("{} belongs to another user", dir.string()));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = std::unexpected(errno_error(errno).context(fmt::format("chmod {}", dir.string())));
    }
    ::close(fd);
    return result;
}

Result<fs::path> runtime_dir() {
    ASSIGN_OR_RETURN(auto dir, runtime_dir_path(RuntimeDirEnv::from_process()));
    RETURN_IF_ERROR(ensure_private_dir(dir), "prepare the runtime folder");
    return dir;
}

}  // namespace quenlo::platform
