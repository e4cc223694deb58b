#include "platform/system/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

namespace quenlo {
namespace {

std::unexpected<Error> system_error(int err = errno) { return std::unexpected(errno_error(err)); }

FileInfo info_of(const struct stat& st) {
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.modified = st.st_mtim.tv_sec;
    return info;
}

}  // namespace

Result<FileInfo> file_info(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return system_error();
    return info_of(st);
}

Result<File> File::open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error();
    return File(fd);
}

Result<File> File::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return system_error();
    return File(fd);
}

Result<File> File::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return system_error();
    return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return system_error();
    return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileInfo> File::info() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return system_error();
    return info_of(st);
}

Result<std::size_t> File::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return system_error();
    }
}

Result<std::size_t> File::read_at(std::span<char> buffer, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::pread(fd_, buffer.data() + got, buffer.size() - got,
                            static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Status File::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status File::write_at(std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error();
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status File::sync() {
    if (::fsync(fd_) != 0) return system_error();
    return {};
}

Status File::close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return system_error();
    return {};
}

int File::release() { return std::exchange(fd_, -1); }

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // The kind is checked before the open (a FIFO would block an ordinary open) and again on the
    // descriptor, in case the name changed between the two.
    auto named = file_info(path);
    if (!named) return std::unexpected(named.error());
    if (named->directory) return system_error(EISDIR);
    if (!named->regular) return fail("not a regular file");
    auto file = File::open_read(path);
    if (!file) return std::unexpected(file.error());
    auto info = file->info();
    if (!info) return std::unexpected(info.error());
    if (!info->regular) return fail("not a regular file");
    auto too_long = [&] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
    if (info->size > max_bytes) return too_long();

    // Read straight into the answer; one byte more than the size shows the end at once.
    std::string out(static_cast<std::size_t>(info->size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // The file grew while it is read.
            if (used > max_bytes) return too_long();
            out.resize(std::min(std::max<std::size_t>(out.size() * 2, 1 << 16), max_bytes + 1));
        }
        auto n = file->read(std::span<char>(out.data() + used, out.size() - used));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        used += *n;
        if (used > max_bytes) return too_long();
    }
    out.resize(used);
    return out;
}

std::size_t file_name_max(const std::filesystem::path& folder) {
    constexpr std::size_t kUsual = 255;
    errno = 0;
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : kUsual;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = File::create(path);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write(bytes); !w) return w;
    return file->close();
}

Result<bool> write_file_exclusive(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return system_error();
    }
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            int err = errno;
            ::close(fd);
            return system_error(err);
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    if (::close(fd) != 0) return system_error();
    return true;
}

Status sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error();
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return system_error(err);
    return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    auto tmp = path;
    tmp.replace_extension("tmp");
    auto file = File::create(tmp);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write(bytes); !w) return w;
    if (auto s = file->sync(); !s) return s;
    if (auto c = file->close(); !c) return c;
    // A failed rename leaves the temporary file for inspection; the target stays as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return system_error();
    auto parent = path.parent_path();
    return sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
}

std::vector<std::string> read_child_files(const std::filesystem::path& dir,
                                          std::string_view file_name, std::size_t max_bytes) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto text = read_file(it->path() / std::string(file_name), max_bytes))
            out.push_back(std::move(*text));
    }
    return out;
}

Result<bool> create_dir_exclusive(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    if (errno == EEXIST) return false;
    return system_error();
}

Result<NewRecord> create_record_dir(const std::filesystem::path& parent, std::string_view prefix,
                                    const Clock& clock) {
    auto t = clock();
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string id = make_record_id(prefix, t);
        auto dir = parent / id;
        auto made = create_dir_exclusive(dir);
        if (!made) return std::unexpected(std::move(made.error()));
        if (*made) return NewRecord{std::move(id), std::move(dir), t};
        t += std::chrono::milliseconds(1);
    }
    return fail(fmt::format("no free record id in {}", parent.string()));
}

std::size_t sweep_incomplete_records(const std::filesystem::path& dir, std::string_view file_name,
                                     std::chrono::seconds min_age) {
    namespace fs = std::filesystem;
    const std::int64_t now = static_cast<std::int64_t>(unix_now());
    // The newest change inside a folder: its own entry list, or any file in it.
    auto last_change = [](const fs::path& folder) -> std::optional<std::int64_t> {
        auto own = file_info(folder);
        if (!own || !own->directory) return std::nullopt;
        std::int64_t newest = own->modified;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (auto f = file_info(it->path())) newest = std::max(newest, f->modified);
        }
        return newest;
    };
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path folder = it->path();
        std::error_code exists_ec;
        if (fs::exists(folder / std::string(file_name), exists_ec) || exists_ec) continue;
        auto changed = last_change(folder);
        if (!changed || now - *changed < min_age.count()) continue;
        std::error_code rm_ec;
        if (fs::remove_all(folder, rm_ec) != static_cast<std::uintmax_t>(-1) && !rm_ec) ++removed;
    }
    return removed;
}

}  // namespace quenlo
