#include "platform/system/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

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
Status write_temp(const std::filesystem::path& tmp, std::string_view bytes, unsigned mode);

// A temporary name no other writer uses: two copies of the program sharing a data folder may write
// one file at the same moment, and a shared name would let one rename the other's half-written
// bytes into place.
std::filesystem::path private_temp(const std::filesystem::path& path) {
    static std::atomic<unsigned> serial{0};
    auto tmp = path;
    tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".tmp";
    return tmp;
}

// "<stem>.tmp", the name older writers used: what a crash left there may hold a key readable by
// others.
void remove_fixed_temp(const std::filesystem::path& path) {
    auto fixed = path;
    fixed.replace_extension("tmp");
    ::unlink(fixed.c_str());
}

}  // namespace

Status write_atomic_private(const std::filesystem::path& path, std::string_view bytes) {
    remove_fixed_temp(path);
    return write_through(path, private_temp(path), bytes, 0600);
}

Result<bool> create_private(const std::filesystem::path& path, std::string_view bytes) {
    remove_fixed_temp(path);
    const auto tmp = private_temp(path);
    if (auto written = write_temp(tmp, bytes, 0600); !written) {
        ::unlink(tmp.c_str());
        return std::unexpected(written.error());
    }
    // link() gives the whole file a name only when no file holds it yet.
    const bool made = ::link(tmp.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (!made) {
        if (link_errno == EEXIST) return false;
        return std::unexpected(errno_error(link_errno));
    }
    auto parent = path.parent_path();
    RETURN_IF_ERROR(sync_dir(parent.empty() ? std::filesystem::path(".") : parent));
    return true;
}

Status write_atomic_with_mode(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode) {
    auto tmp = path;
    tmp += ".quenlo-tmp";
    return write_through(path, tmp, bytes, mode & 07777);
}

namespace {
Status write_temp(const std::filesystem::path& tmp, std::string_view bytes, unsigned mode) {
    // A leftover temporary file may carry another mode or be a link: start from a fresh one.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno));
    Status done = write_all(fd, bytes);
    // The umask can only take bits away; this states the mode whatever it was.
    if (done && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        done = std::unexpected(errno_error(errno));
    if (done && ::fsync(fd) != 0) done = std::unexpected(errno_error(errno));
    if (::close(fd) != 0 && done) done = std::unexpected(errno_error(errno));
    return done;
}

Status write_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                     std::string_view bytes, unsigned mode) {
    RETURN_IF_ERROR(write_temp(tmp, bytes, mode));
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

unsigned new_file_mode() {
    // Linux states the umask in the process's status; umask() itself would have to change it to
    // read it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        try {
            return 0666u & ~static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        } catch (...) {
            break;
        }
    }
    return 0644;
}

std::optional<unsigned> file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace quenlo::platform
