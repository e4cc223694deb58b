// The ZIP archive reader of the document formats (libzip): entries looked up by their exact stored
// name and read whole or piece by piece, each with a cap and against the document's budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "docread/limits.h"
#include "base/error.h"

struct zip;
struct zip_file;

namespace quenlo {

// One entry opened for reading. Move-only.
class ZipEntry {
  public:
    ZipEntry(ZipEntry&& other) noexcept;
    ZipEntry& operator=(ZipEntry&& other) noexcept;
    ~ZipEntry();

    // The whole entry, decompressed. An entry that unpacks beyond `budget.entry_cap()` fails with
    // the "too large" message without reading further; what is read is charged to the budget.
    // Other failures (damaged data, checksum mismatch) give the archive reader's error text.
    Result<std::string> read_all(ReadBudget& budget);
    // The entry decompressed piece by piece, each handed to `piece` and then forgotten: the size
    // it unpacks into, after the same cap as read_all (`cap` in place of the budget's) and the
    // same errors. Nothing is charged.
    Result<std::uint64_t> read_pieces(std::uint64_t cap,
                                      const std::function<void(std::string_view)>& piece);

  private:
    friend class ZipArchive;
    ZipEntry(zip_file* file, std::uint64_t declared_size) : file_(file), declared_(declared_size) {}
    zip_file* file_;
    std::uint64_t declared_;  // the size the archive's directory claims
};

// An archive opened read-only. Move-only; not for concurrent use.
class ZipArchive {
  public:
    // A file that cannot be opened gives the system's error; a file that is not a ZIP archive
    // gives `damaged_message` over the archive reader's error.
    static Result<ZipArchive> open(const std::filesystem::path& path,
                                   std::string_view damaged_message);

    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) noexcept;
    ~ZipArchive();

    // The entry whose stored name is exactly `name`. A missing, encrypted or damaged entry gives
    // the archive reader's error text.
    Result<ZipEntry> open_entry(std::string_view name);

  private:
    explicit ZipArchive(zip* archive) : archive_(archive) {}
    zip* archive_;
};

}  // namespace quenlo
