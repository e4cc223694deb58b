// Files: whole-file reading and writing, atomic replacement, exclusive record folders, and a
// descriptor-backed handle for the callers that read, write or sync in steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ids.h"

namespace quenlo {

// What a path names, links followed.
struct FileInfo {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // Unix seconds of the last change of the contents
};
// The error is the system's message, without context.
Result<FileInfo> file_info(const std::filesystem::path& path);

// A file opened by this process; closed when dropped. Reads and writes retry interrupted calls.
class File {
  public:
    // Opened for reading without blocking, so a named pipe or device never holds the caller up.
    static Result<File> open_read(const std::filesystem::path& path);
    // Created (or truncated) for writing, mode 0644.
    static Result<File> create(const std::filesystem::path& path);
    // Created for writing, mode 0644; fails when anything already has that name.
    static Result<File> create_new(const std::filesystem::path& path);
    // An existing file opened for writing at its end.
    static Result<File> open_append(const std::filesystem::path& path);
    // Takes over an open descriptor.
    static File adopt(int fd);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const { return fd_ >= 0; }
    Result<FileInfo> info() const;
    // Up to buffer.size() bytes from the current position; 0 at the end.
    Result<std::size_t> read(std::span<char> buffer);
    // Up to buffer.size() bytes from `offset`, fewer only at the end of the file.
    Result<std::size_t> read_at(std::span<char> buffer, std::uint64_t offset);
    Status write(std::string_view bytes);
    Status write_at(std::string_view bytes, std::uint64_t offset);
    // The contents on the disk before it returns.
    Status sync();
    // Closes now and reports what the system says; a dropped File closes silently.
    Status close();
    // For a library that takes a descriptor (libzip's zip_fdopen); `release` once it owns it.
    int descriptor() const { return fd_; }
    int release();

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole of a regular file of at most `max_bytes`. Anything else (a folder, a pipe, a device, a
// link to one) is refused before it is read, and so is a longer file; the error is the system's
// message, or "not a regular file" / "larger than N bytes", without context.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::size_t(1) << 30);
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the file (mode 0644) only when nothing has that name yet and writes `bytes`; false when
// the name is taken.
Result<bool> write_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` under the target's name with its extension replaced by "tmp", syncs it, renames
// it over the target and syncs the folder, so the target is never seen half-written and survives a
// crash once this returns. The error is the system's message of the failed step, without context;
// the temporary file stays after a failure.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// What a replacing write puts into its temporary file; a failure ends the write.
using FileWriter = std::function<Status(File&)>;

// Writes a file the user named (a save dialog's choice, a command line's output) so that a failure
// never costs the file it replaces: the bytes go into a new hidden file of a name of its own beside
// the target, which is synced and renamed over the target only once whole. On a failure the
// temporary file is removed and the target, if there is one, is exactly as it was. A link at the
// target is followed to the file it names, and that file is the one replaced, where the kernel's
// rule for links in shared folders would follow it: a link that another user made in a sticky
// folder everyone may write (and that is not the folder owner's) is refused with
// foreign_link_error; so is such a link on the way to the target's folder, which is opened one
// name at a time. The new file keeps the permission bits (0777) of a regular file of this
// user's that it replaces; a new name, or a file of another user's, gets mode 0644 less the
// umask. A file this process may not write is refused, as a write in place would refuse it.
// Temporary files of dead writers in the target's folder are removed first. Otherwise the error
// is the system's message of the failed step, without context.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);
Status replace_file_with(const std::filesystem::path& path, const FileWriter& write);

// As replace_file, with the contents of the regular file `from`, and with the checks and messages
// of std::filesystem::copy_file, which brings the C++ stream library into a program where this
// does not: "Invalid argument" for a source or target that is not a regular file, "File exists"
// when both name one file, and otherwise the system's message as std::error_code words it. A new
// target gets `from`'s permission bits (0777). The signals that end a console program are held on
// the calling thread while the temporary file exists, so it is removed before they act.
Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The writer's process id in the name of a temporary file of a replacing write
// (".note.wav.quenlo-<pid>-<hex>.tmp"); none for any other name.
std::optional<std::uint64_t> temp_file_writer(std::string_view name);

// The refusal of a link that another user may have planted, naming it, of kind `foreign_link`.
inline constexpr std::string_view kForeignLinkText =
    "{} is a link that another user made in a shared folder, so it isn't followed.";
Error foreign_link_error(const std::string& path);

// Removes the temporary files that dead writers of this program left in the folder `dir` of
// this user's and in the folders directly in it, none reached through a link: the program's own
// folders at a start. Gives the number removed.
std::size_t remove_dead_temps_under(const std::filesystem::path& dir);

// A folder held open. Files and folders are made in it by name, relative to the open folder, so
// a path that changes meanwhile (the folder renamed, a link put in its place) never moves what is
// written; and no name in it is followed when it is a link.
class Folder {
  public:
    // The folder at `path`; links along the path are followed, as it is the user's choice.
    static Result<Folder> open(const std::filesystem::path& path);
    // The folder the user chose at `path`, opened one name at a time from the root (or the
    // working folder), so that a name swapped for a link meanwhile never leads elsewhere. A link
    // along the path is followed where it is this user's, or where it lies in a folder no one
    // else can change and the kernel's rule for links in shared folders would follow it; any
    // other is refused with foreign_link_error.
    static Result<Folder> open_chosen(const std::filesystem::path& path);
    // Takes over an open descriptor of the folder at `path`.
    static Folder adopt(std::filesystem::path path, int fd) { return Folder(std::move(path), fd); }

    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_; }

    // Whether users other than this process's can add, rename or remove names in it: it belongs
    // to a user who is neither this process's nor root (its owner may rename and remove every
    // name in it), or it lacks the sticky bit and others may write it, or a group other than this
    // process's.
    bool others_can_change() const;

    // The folder `name` in it: made now (mode 0755 less the umask, or `mode` less the umask), or
    // the one already there when it is a folder of this process's user. A link, anything but a
    // folder, or another user's folder is refused, with a sentence saying which.
    Result<Folder> own_folder(std::string_view name,
                              std::optional<unsigned> mode = std::nullopt) const;
    // The folder `name` made now (mode 0755, or `mode`, less the umask); none when the name is
    // taken.
    Result<std::optional<Folder>> new_folder(std::string_view name,
                                             std::optional<unsigned> mode = std::nullopt) const;
    // Gives the folder the permission bits `mode` (0777), the umask aside.
    Status set_mode(unsigned mode) const;
    // Removes the temporary files that dead writers of this program left in it (each write in a
    // folder does so first); gives the number removed.
    std::size_t remove_dead_temps() const;

    // Writes the file `name` through a temporary file in this folder, synced and renamed over the
    // name once whole; a link of that name is replaced, never followed. On a failure the
    // temporary file is removed and what had the name is as it was. A new file has mode 0644 less
    // the umask; `mode` states other bits.
    Status replace(std::string_view name, std::string_view bytes,
                   std::optional<unsigned> mode = std::nullopt) const;
    Status replace_with(std::string_view name, const FileWriter& write,
                        std::optional<unsigned> mode = std::nullopt) const;
    // Writes the file `name` only where nothing has that name: whole in a temporary file first,
    // then given the name in one step. False when the name is taken (by anything, a link too);
    // nothing is left behind on a failure. A new file has mode 0644 less the umask, or `mode`.
    Result<bool> write_new(std::string_view name, std::string_view bytes,
                           std::optional<unsigned> mode = std::nullopt) const;

  private:
    Folder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// The longest file name, in bytes, that the file system of `folder` takes (255 when it cannot
// say).
std::size_t file_name_max(const std::filesystem::path& folder);

// Syncs a folder's entries (a rename or a new file in it) to the disk.
Status sync_dir(const std::filesystem::path& dir);

// Reads `file_name` inside every folder of `dir`, in listing order, and keeps the records `parse`
// accepts. Folders without a readable, parseable file of at most `max_bytes` are skipped; an
// unlistable `dir` gives none.
template <class T>
std::vector<T> read_records(const std::filesystem::path& dir, std::string_view file_name,
                            std::size_t max_bytes, Result<T> (*parse)(std::string_view));

// The contents of `file_name` in every entry of `dir` that has a readable one of at most
// `max_bytes`, in listing order.
std::vector<std::string> read_child_files(const std::filesystem::path& dir,
                                          std::string_view file_name, std::size_t max_bytes);

// As read_child_files, for the entries of `dir` that are folders, each with the name of its
// folder and the bytes of the regular files directly in it (links followed).
struct SizedChildFile {
    std::string folder;
    std::string text;
    std::uint64_t folder_bytes = 0;
};
std::vector<SizedChildFile> read_child_files_sized(const std::filesystem::path& dir,
                                                   std::string_view file_name,
                                                   std::size_t max_bytes);

// As read_child_files_sized, for the named entries of `dir` only, in the order given: nothing
// for one that is no folder or has no readable file. Without `sized` the folders' bytes are
// neither looked up nor given.
std::vector<std::optional<SizedChildFile>> read_named_child_files(
    const std::filesystem::path& dir, std::span<const std::string> names,
    std::string_view file_name, std::size_t max_bytes, bool sized);

// What a path names and its last change, to the nanosecond: a file replaced or written changes
// it, and a folder's when a name is added, removed or renamed in it (a change inside a folder
// below it does not). Two changes within one tick of the file system's clock may leave the same
// stamp.
struct PathStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_ns = 0;  // Unix nanoseconds
    bool operator==(const PathStamp&) const = default;
};
// The error is the system's message, without context.
Result<PathStamp> path_stamp(const std::filesystem::path& dir);

// The names in `dir` but "." and "..", in listing order; none when it cannot be listed.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

// Tells a caller that keeps what it read of a folder when its names may have changed: when the
// folder's stamp has moved since the last listing, or was too close to that listing's start to
// tell two changes within one tick of the file system's clock apart (two seconds on the coarsest,
// FAT). Not safe to share between threads unguarded.
class FolderListing {
  public:
    enum class Seen { same, relisted, other_folder };
    // The folder's names when they must be read again, sorted (none for a missing folder), with
    // `other_folder` when another folder now has the path; nothing when they are as last listed.
    std::optional<std::pair<Seen, std::vector<std::string>>> relist(
        const std::filesystem::path& dir);

  private:
    bool listed_ = false;
    PathStamp stamp_;
    std::int64_t listed_ns_ = 0;  // the clock when the last listing began
};

template <class T>
std::vector<T> read_records(const std::filesystem::path& dir, std::string_view file_name,
                            std::size_t max_bytes, Result<T> (*parse)(std::string_view)) {
    std::vector<T> out;
    for (const auto& text : read_child_files(dir, file_name, max_bytes))
        if (auto r = parse(text)) out.push_back(std::move(*r));
    return out;
}

// Creates one folder, mode 0755; false when something already has that name.
Result<bool> create_dir_exclusive(const std::filesystem::path& path);

// Creates parent/<id> exclusively for a clock id with `prefix`, stepping one millisecond on each
// clash, so two records made in the same millisecond never share a folder. `time` is the instant
// the id stands for: callers date the record by it, not by the clock.
struct NewRecord {
    std::string id;
    std::filesystem::path dir;
    std::chrono::system_clock::time_point time;
};
Result<NewRecord> create_record_dir(const std::filesystem::path& parent, std::string_view prefix,
                                    const Clock& clock);

// Removes the folders of `dir` that lack `file_name` and were last changed more than `min_age`
// ago: records left half-made by a crash. A younger folder may be a write in progress and stays.
// Gives the number removed.
std::size_t sweep_incomplete_records(const std::filesystem::path& dir, std::string_view file_name,
                                     std::chrono::seconds min_age);

}  // namespace quenlo
