// Files: whole-file reading and writing, atomic replacement, exclusive record folders, and a
// descriptor-backed handle for the callers that read, write or sync in steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// Copies the regular file `from` over `to` as std::filesystem::copy_file does with
// copy_options::overwrite_existing: the same checks in the same order, `to` created or emptied
// and given `from`'s permission bits, and on failure the message of the same std::error_code
// ("Invalid argument" for a source or target that is not a regular file, "File exists"
// when both name one file). std::filesystem's copy brings the C++ stream library and its locale
// into a program; this does not.
Status copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the regular file `from` over `to` so that `to` is never lost: through a new temporary
// file in `to`'s folder, synced to the disk and renamed over `to` only when whole. On any failure
// the temporary file is removed and `to` is exactly as it was (or still missing). Through a
// symbolic link the file it names is replaced and the link stays. An existing `to` keeps its
// permission bits (and its owner where the system allows); a new one gets those of `from`. The
// signals that end a console program (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are held from the calling
// thread while the temporary file exists, so a single-threaded program always removes it. The error
// is the system's words for the failed step, as std::error_code words them, without context
// ("Invalid argument" for a source or target that is not a regular file, "File exists" when both
// name one file).
Status replace_with_copy(const std::filesystem::path& from, const std::filesystem::path& to);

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
