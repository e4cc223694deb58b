/*
 * Moves whole files between disk and memory through POSIX descriptors and turns errno into the
 * returned error. Reads run until end of file and writes until every byte is taken, both resuming
 * after EINTR. The atomic write puts a plain write to a sibling name before a rename, and the
 * folder scan drops entries whose read fails.
 */
#include "voice-engine/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace quenlo {

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    struct stat st{};
    // Opening a folder read-only succeeds, so it is turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(errno_error(EISDIR));
    }
    std::string out;
    // The size only saves reallocations; the loop below decides where the file ends.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so the next one starts at `done`.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return std::unexpected(errno_error(errno));
    return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = path;
    // "a/b.json" becomes "a/b.tmp", in the same folder, so the rename stays on one file system.
    tmp.replace_extension("tmp");
    if (auto w = write_file(tmp, bytes); !w) return w;
    // A failed rename leaves the temporary file for inspection; the target stays as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
}

std::vector<std::string> read_child_files(const std::filesystem::path& dir, std::string_view file_name) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto text = read_file(it->path() / std::string(file_name))) out.push_back(std::move(*text));
    }
    return out;
}

bool safe_file_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<bool> create_dir_exclusive(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // mkdir tests and creates in one step, so two callers cannot both get true for one path.
    if (errno == EEXIST) return false;
    return std::unexpected(errno_error(errno));
}

}  // namespace quenlo
