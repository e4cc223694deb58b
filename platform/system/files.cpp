#include "platform/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/system/file_reads.h"
#include "platform/system/process_tree.h"
#include "platform/system/random.h"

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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return system_error();
    return info_of(st);
}

Result<File> File::open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return system_error();
    return File(fd);
}

File File::adopt(int fd) { return File(fd); }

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
    struct stat st {};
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

// Opens `name` (relative to the folder `at`, or absolute) for reading. O_NONBLOCK keeps the open
// of a named pipe or a device from waiting for a writer or a carrier, and O_NOCTTY a terminal
// from becoming ours; what the descriptor names is checked after.
Result<File> open_for_reading(int at, const char* name) {
    int fd = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return system_error();
    return File::adopt(fd);
}

// The whole of the open `file` when it is a regular file of at most `max_bytes`.
Result<std::string> read_whole(File& file, std::size_t max_bytes) {
    ASSIGN_OR_RETURN(auto info, file.info());
    if (info.directory) return system_error(EISDIR);
    if (!info.regular) return std::unexpected(not_regular_file_error());
    auto too_long = [&] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
    if (info.size > max_bytes) return too_long();

    // Read straight into the answer; one byte more than the size shows the end at once.
    std::string out(static_cast<std::size_t>(info.size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // The file grew while it is read.
            if (used > max_bytes) return too_long();
            out.resize(std::min(std::max<std::size_t>(out.size() * 2, 1 << 16), max_bytes + 1));
        }
        const std::size_t asked = out.size() - used;
        ASSIGN_OR_RETURN(auto n, file.read(std::span<char>(out.data() + used, asked)));
        if (n == 0) break;
        used += n;
        if (used > max_bytes) return too_long();
        // A regular file reads short only at its end: a short read that reaches the size the
        // descriptor gave needs no further read to show the end.
        if (n < asked && used == info.size) break;
    }
    out.resize(used);
    return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Opened first and checked on the descriptor: one look-up of the name, and no window in
    // which the name could change between a check and the open.
    ASSIGN_OR_RETURN(auto file, open_for_reading(AT_FDCWD, path.c_str()));
    return read_whole(file, max_bytes);
}

namespace {

// A failure worded as std::error_code words it, which is how std::filesystem reports one.
std::unexpected<Error> code_error(int err) {
    return std::unexpected(error_code_error(std::error_code(err, std::generic_category())));
}

// Closes a descriptor when dropped; `close` reports the system's answer.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    bool close() { return ::close(std::exchange(fd, -1)) == 0; }
};

// The rest of `in` appended to `out` by reads and writes, after a sendfile that the file system
// refused or that stopped short. A failed read or write is an input/output error, as the stream
// copy std::filesystem falls back on reports it.
Status copy_rest(int in, int out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return code_error(EIO);
        if (n == 0) return {};
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return code_error(EIO);
            done += w;
        }
    }
}

using SystemError = std::unexpected<Error> (*)(int);

std::unexpected<Error> os_error(int err) { return system_error(err); }

constexpr std::string_view kTempMark = "quenlo-";
constexpr std::size_t kTempHexDigits = 12;

// A name for a temporary file beside `name` that no one else uses and that tells its writer:
// hidden, the target's name, "quenlo-", this process's id and twelve random hexadecimal digits
// (".note.wav.quenlo-4242-0123456789ab.tmp"), or without the target's name where that would be
// too long.
Result<std::string> temp_name(int dir, std::string_view name) {
    std::array<std::byte, kTempHexDigits / 2> random{};
    RETURN_IF_ERROR(platform::random_bytes(random));
    std::string hex;
    for (std::byte b : random) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
    const long max = ::fpathconf(dir, _PC_NAME_MAX);
    const auto pid = ::getpid();
    std::string out = fmt::format(".{}.{}{}-{}.tmp", name, kTempMark, pid, hex);
    if (out.size() > static_cast<std::size_t>(max > 0 ? max : 255))
        out = fmt::format(".{}{}-{}.tmp", kTempMark, pid, hex);
    return out;
}

bool all_of_chars(std::string_view text, bool (*is)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is);
}

}  // namespace

std::optional<std::uint64_t> temp_file_writer(std::string_view name) {
    // ".<target>.quenlo-<pid>-<hex>.tmp" or ".quenlo-<pid>-<hex>.tmp".
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    if (name.size() < kTempHexDigits + 1) return std::nullopt;
    const auto hex = name.substr(name.size() - kTempHexDigits);
    if (!all_of_chars(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    name.remove_suffix(kTempHexDigits);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const auto mark = name.rfind(kTempMark);
    if (mark == std::string_view::npos) return std::nullopt;
    // The mark follows the leading dot, or the dot after a target's name.
    if (mark != 1 && (mark < 3 || name[mark - 1] != '.')) return std::nullopt;
    const auto digits = name.substr(mark + kTempMark.size());
    if (!all_of_chars(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return pid;
}

Error foreign_link_error(const std::string& path) {
    return Error(fmt::format(fmt::runtime(kForeignLinkText), path))
        .with_kind(ErrorKind::foreign_link);
}

namespace {

// Removes the temporary files of dead writers in the open folder `dir`: names of temp_name's
// pattern whose process is no longer a running copy of this program, when they are regular
// files of this process's user. Gives the number removed.
std::size_t remove_dead_temps_at(int dir) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(d)) {
        const auto pid = temp_file_writer(e->d_name);
        if (pid && !platform::live_process_of_ours(*pid)) dead.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::size_t removed = 0;
    for (const std::string& name : dead) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

// A name that stands for one entry of a folder: not empty, no separator, neither "." nor "..".
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Makes a new temporary file in the folder `dir`, hands it to `write`, states `mode` and syncs it:
// its name once whole; on any failure it is removed again.
Result<std::string> write_temp(int dir, std::string_view name, const FileWriter& write,
                               std::optional<unsigned> mode, SystemError sys) {
    // What a killed writer left here goes at this next write.
    remove_dead_temps_at(dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
        ASSIGN_OR_RETURN(auto tmp, temp_name(dir, name));
        // Never an existing name, and never through a link: the name is this call's alone.
        const int fd =
            ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode ? 0600 : 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return sys(errno);
        File file = File::adopt(fd);
        Status done = write(file);
        // The umask only takes bits away; stated bits are set as they are.
        if (done && mode && ::fchmod(file.descriptor(), static_cast<mode_t>(*mode & 07777)) != 0)
            done = sys(errno);
        if (done && file.is_open() && ::fsync(file.descriptor()) != 0) done = sys(errno);
        if (done && file.is_open() && ::close(file.release()) != 0) done = sys(errno);
        if (!done) {
            ::unlinkat(dir, tmp.c_str(), 0);
            return std::unexpected(done.error());
        }
        return tmp;
    }
    return sys(EEXIST);
}

Status replace_in(int dir, std::string_view name, const FileWriter& write,
                  std::optional<unsigned> mode, SystemError sys) {
    if (!plain_name(name)) return sys(EINVAL);
    ASSIGN_OR_RETURN(auto tmp, write_temp(dir, name, write, mode, sys));
    const std::string target(name);
    if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return sys(err);
    }
    // The file is whole under its name now; a folder that cannot be synced (some file systems
    // refuse it) does not make the save a failure.
    (void)::fsync(dir);
    return {};
}

// Whether users other than this process's can add, rename or remove names in the folder `st`.
bool changeable_by_others(const struct stat& st) {
    // The folder's owner may rename and remove every name in it, the sticky bit or not.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
    // With the sticky bit, only a name's owner (or the folder's) may rename or remove it.
    if (st.st_mode & S_ISVTX) return false;
    if (st.st_mode & S_IWOTH) return true;
    return (st.st_mode & S_IWGRP) && st.st_gid != ::getegid();
}

// Whether the kernel's rule for links in shared folders (protected symlinks) lets this process
// follow the link `link` in the folder `folder`: a link in a folder that is sticky and that
// everyone may write is followed only by its owner, or where it has the folder's owner.
bool may_follow(const struct stat& link, const struct stat& folder) {
    if (link.st_uid == ::geteuid()) return true;
    if (!(folder.st_mode & S_ISVTX) || !(folder.st_mode & S_IWOTH)) return true;
    return link.st_uid == folder.st_uid;
}

// The file a path names once a link at its end is followed, as often as links lead on, where
// the kernel's rule for links in shared folders would follow each of them.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path, SystemError sys) {
    std::filesystem::path p = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        const auto parent = p.parent_path();
        struct stat folder {};
        if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return sys(errno);
        if (!may_follow(st, folder)) return std::unexpected(foreign_link_error(p.string()));
        std::error_code ec;
        auto to = std::filesystem::read_symlink(p, ec);
        if (ec) return sys(ec.value());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return sys(ELOOP);
}

// Opens the folder at `path` one name at a time from the root (or the working folder), so that a
// name swapped for a link meanwhile never leads elsewhere. A link is followed where the kernel's
// rule for links in shared folders would follow it and, unless `kernel_rule_only`, where it is this
// user's or lies in a folder no one else can change.
Result<int> open_folder_walk(const std::filesystem::path& path, bool kernel_rule_only,
                             SystemError sys) {
    // The names still to open, the next one at the back.
    std::vector<std::string> names;
    const auto push = [&names](const std::filesystem::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p.relative_path()) parts.push_back(part.string());
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    Descriptor dir{::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return sys(errno);
    std::filesystem::path at = path.is_absolute() ? path.root_path() : std::filesystem::path();
    push(path);
    for (int hops = 0; !names.empty();) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name.empty() || name == ".") continue;
        const int next =
            ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(std::exchange(dir.fd, next));
            at /= name;
            continue;
        }
        const int err = errno;
        struct stat link {};
        if ((err != ELOOP && err != ENOTDIR) ||
            ::fstatat(dir.fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode))
            return sys(err);
        struct stat folder {};
        if (::fstat(dir.fd, &folder) != 0) return sys(errno);
        // A link someone else made, where others may have put it or swapped it in.
        const bool swappable =
            !kernel_rule_only && link.st_uid != ::geteuid() && changeable_by_others(folder);
        if (swappable || !may_follow(link, folder))
            return std::unexpected(foreign_link_error((at / name).string()));
        if (++hops > 40) return sys(ELOOP);
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(dir.fd, name.c_str(), target.data(), target.size());
        if (n < 0) return sys(errno);
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path to(target);
        if (to.is_absolute()) {
            const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) return sys(errno);
            ::close(std::exchange(dir.fd, root));
            at = to.root_path();
        }
        push(to);
    }
    return std::exchange(dir.fd, -1);
}

// The target of a replacing write: its open folder, its name there and the permission bits of
// the regular file it replaces (none for a new name).
struct Target {
    Folder folder;
    std::string name;
    std::optional<unsigned> mode;
};

Result<Target> replace_target(const std::filesystem::path& path, SystemError sys) {
    ASSIGN_OR_RETURN(auto resolved, follow_links(path, sys));
    const std::string name = resolved.filename().string();
    if (!plain_name(name)) return sys(EISDIR);
    const auto parent = resolved.parent_path();
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    // Links on the way to the folder are followed by the same rule as one at the target.
    ASSIGN_OR_RETURN(auto fd, open_folder_walk(dir, true, sys));
    Target target{Folder::adopt(dir, fd), name, std::nullopt};
    struct stat st {};
    if (::fstatat(target.folder.descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return sys(EISDIR);
        // Only the permission bits of a file of this user's: never set-id or sticky bits, and
        // nothing of another user's file, which could make the new file theirs to rewrite.
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            target.mode = static_cast<unsigned>(st.st_mode & 0777);
        // A file its user may not write stays refused, as a write in place would be.
        if (::faccessat(target.folder.descriptor(), name.c_str(), W_OK, AT_EACCESS) != 0)
            return sys(errno);
    } else if (errno != ENOENT) {
        return sys(errno);
    }
    return target;
}

// Holds off the signals that end a console program (Ctrl-C, a closed terminal, kill) on the calling
// thread while a temporary file exists, so that a single-threaded program always removes it; they
// arrive once it is gone. In a program of many threads another thread takes them.
struct HeldSignals {
    sigset_t old{};
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
        ::pthread_sigmask(SIG_BLOCK, &held, &old);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

Status replace_file_with(const std::filesystem::path& path, const FileWriter& write) {
    ASSIGN_OR_RETURN(auto target, replace_target(path, os_error));
    return replace_in(target.folder.descriptor(), target.name, write, target.mode, os_error);
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    return replace_file_with(path, [bytes](File& file) { return file.write(bytes); });
}

Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A link at the target that may not be followed is refused before anything else is looked
    // at through it.
    ASSIGN_OR_RETURN(const auto resolved, follow_links(to, code_error));
    struct stat to_st {};
    const bool to_exists = ::stat(resolved.c_str(), &to_st) == 0;
    if (!to_exists && errno != ENOENT && errno != ENOTDIR) return code_error(errno);
    struct stat from_st {};
    if (::stat(from.c_str(), &from_st) != 0) return code_error(errno);
    if (!S_ISREG(from_st.st_mode)) return code_error(EINVAL);
    if (to_exists) {
        if (!S_ISREG(to_st.st_mode)) return code_error(EINVAL);
        if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino)
            return code_error(EEXIST);
    }
    Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return code_error(errno);
    ASSIGN_OR_RETURN(auto target, replace_target(resolved, code_error));
    const unsigned mode = target.mode.value_or(static_cast<unsigned>(from_st.st_mode & 0777));
    auto copy = [&](File& file) -> Status {
        auto left = static_cast<std::uint64_t>(from_st.st_size);
        while (left > 0) {
            const ssize_t n = ::sendfile(file.descriptor(), in.fd, nullptr, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != ENOSYS && errno != EINVAL) return code_error(errno);
            if (n <= 0) return copy_rest(in.fd, file.descriptor());
            left -= static_cast<std::uint64_t>(n);
        }
        return {};
    };
    const HeldSignals held;
    return replace_in(target.folder.descriptor(), target.name, copy, mode, code_error);
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return system_error();
    return Folder(path, fd);
}

Result<Folder> Folder::open_chosen(const std::filesystem::path& path) {
    ASSIGN_OR_RETURN(auto fd, open_folder_walk(path, false, os_error));
    return Folder(path, fd);
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

bool Folder::others_can_change() const {
    struct stat st {};
    return ::fstat(fd_, &st) != 0 || changeable_by_others(st);
}

namespace {

// Opens the folder `name` of `dir` when it is a folder of this process's user, not a link.
Result<int> open_own_folder(int dir, const std::filesystem::path& path, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) &&
            ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return fail(fmt::format("{} is a link, which is not followed", path.string()));
            return fail(fmt::format("{} is not a folder", path.string()));
        }
        return system_error(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return system_error(err);
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(fmt::format("{} belongs to another user", path.string()));
    }
    return fd;
}

}  // namespace

Result<Folder> Folder::own_folder(std::string_view name, std::optional<unsigned> mode) const {
    if (!plain_name(name)) return system_error(EINVAL);
    const std::string n(name);
    const auto made = static_cast<mode_t>(mode.value_or(0755) & 0777);
    if (::mkdirat(fd_, n.c_str(), made) != 0 && errno != EEXIST) return system_error();
    ASSIGN_OR_RETURN(auto fd, open_own_folder(fd_, path_ / n, n));
    return Folder(path_ / n, fd);
}

Status Folder::set_mode(unsigned mode) const {
    if (::fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) return system_error();
    return {};
}

Result<std::optional<Folder>> Folder::new_folder(std::string_view name,
                                                 std::optional<unsigned> mode) const {
    if (!plain_name(name)) return system_error(EINVAL);
    const std::string n(name);
    if (::mkdirat(fd_, n.c_str(), static_cast<mode_t>(mode.value_or(0755) & 0777)) != 0) {
        if (errno == EEXIST) return std::optional<Folder>();
        return system_error();
    }
    // Made just now, yet in a folder others can change it may have been swapped already.
    ASSIGN_OR_RETURN(auto fd, open_own_folder(fd_, path_ / n, n));
    return std::optional<Folder>(Folder(path_ / n, fd));
}

Status Folder::replace(std::string_view name, std::string_view bytes,
                       std::optional<unsigned> mode) const {
    return replace_with(
        name, [bytes](File& file) { return file.write(bytes); }, mode);
}

Status Folder::replace_with(std::string_view name, const FileWriter& write,
                            std::optional<unsigned> mode) const {
    return replace_in(fd_, name, write, mode, os_error);
}

std::size_t Folder::remove_dead_temps() const { return remove_dead_temps_at(fd_); }

Result<bool> Folder::write_new(std::string_view name, std::string_view bytes,
                               std::optional<unsigned> mode) const {
    if (!plain_name(name)) return system_error(EINVAL);
    ASSIGN_OR_RETURN(auto tmp, write_temp(
                                   fd_, name, [bytes](File& file) { return file.write(bytes); },
                                   mode, os_error));
    const std::string target(name);
    // The whole file takes the name only where nothing holds it: a rename that replaces nothing,
    // or, on a file system without one, a second link.
    int rc = ::renameat2(fd_, tmp.c_str(), fd_, target.c_str(), RENAME_NOREPLACE);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) {
        rc = ::linkat(fd_, tmp.c_str(), fd_, target.c_str(), 0);
        err = rc == 0 ? 0 : errno;
        ::unlinkat(fd_, tmp.c_str(), 0);
    } else if (rc != 0) {
        ::unlinkat(fd_, tmp.c_str(), 0);
    }
    if (err == EEXIST) return false;
    if (err != 0) return system_error(err);
    (void)::fsync(fd_);
    return true;
}

std::size_t file_name_max(const std::filesystem::path& folder) {
    constexpr std::size_t kUsual = 255;
    errno = 0;
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : kUsual;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    ASSIGN_OR_RETURN(auto file, File::create(path));
    RETURN_IF_ERROR(file.write(bytes));
    return file.close();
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
    ASSIGN_OR_RETURN(auto file, File::create(tmp));
    RETURN_IF_ERROR(file.write(bytes));
    RETURN_IF_ERROR(file.sync());
    RETURN_IF_ERROR(file.close());
    // A failed rename leaves the temporary file for inspection; the target stays as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return system_error();
    auto parent = path.parent_path();
    return sync_dir(parent.empty() ? std::filesystem::path(".") : parent);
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
        ASSIGN_OR_RETURN(auto made, create_dir_exclusive(dir));
        if (made) return NewRecord{std::move(id), std::move(dir), t};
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

std::size_t remove_dead_temps_under(const std::filesystem::path& dir) {
    auto folder = Folder::open_chosen(dir);
    struct stat st {};
    if (!folder || ::fstat(folder->descriptor(), &st) != 0 || st.st_uid != ::geteuid()) return 0;
    std::size_t removed = folder->remove_dead_temps();
    std::vector<std::string> names;
    {
        Listing listing(::openat(folder->descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (const char* n = listing.d ? listing.next() : nullptr) names.emplace_back(n);
    }
    for (const std::string& name : names) {
        const int fd = ::openat(folder->descriptor(), name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removed += Folder::adopt(dir / name, fd).remove_dead_temps();
    }
    return removed;
}

}  // namespace quenlo
