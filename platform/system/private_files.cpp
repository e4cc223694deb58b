#include "platform/system/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system/files.h"

namespace quenlo::platform {

namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                     std::string_view bytes, unsigned mode);

}  // namespace

Status write_atomic_private(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = path;
    tmp.replace_extension("tmp");
    return write_through(path, tmp, bytes, 0600);
}

Status write_atomic_with_mode(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode) {
    auto tmp = path;
    tmp += ".quenlo-tmp";
    return write_through(path, tmp, bytes, mode & 07777);
}

namespace {
Status write_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                     std::string_view bytes, unsigned mode) {
    // A leftover temporary file may carry another mode or be a link: start from a fresh one.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    Status done = write_all(fd, bytes);
    // The umask can only take bits away; this states the mode whatever it was.
    if (done && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) done = std::unexpected(errno_error(errno));
    if (done && ::fsync(fd) != 0) done = std::unexpected(errno_error(errno));
    if (::close(fd) != 0 && done) done = std::unexpected(errno_error(errno));
    if (!done) return done;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(errno_error(errno));
    auto parent = path.parent_path();
    return sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
}
}  // namespace

Status restrict_to_owner(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    struct stat st {};
    Status done;
    if (::fstat(fd, &st) != 0)
        done = std::unexpected(errno_error(errno));
    else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        done = std::unexpected(errno_error(errno));
    ::close(fd);
    return done;
}

std::optional<unsigned> file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace quenlo::platform
