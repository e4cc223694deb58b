// A reader of compound files (OLE2 structured storage, as Word 97-2003 documents are stored):
// the directory, the sector chains of the allocation table and the mini stream.
//
// Damaged files are expected: every sector chain is bounded by the number of sectors in the file
// (a chain that loops or points outside the file is an error), and every directory walk by the
// number of directory entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo {

// The error of bytes that do not begin as a compound file does.
inline constexpr std::string_view kNotCompoundFile = "not a compound file";

class CompoundFile {
  public:
    // Reads the whole file (at most `max_bytes`, else the "too large" message) and checks its
    // header, allocation table and directory. A file that cannot be read gives the system's error.
    static Result<CompoundFile> open(const std::filesystem::path& path, std::uint64_t max_bytes);
    static Result<CompoundFile> from_bytes(std::string bytes);

    // The directory entry of a stream by its absolute path ("/WordDocument", "/Storage/Stream"),
    // names compared without regard to ASCII case as compound files do.
    struct Stream {
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };
    Result<Stream> open_stream(std::string_view path) const;
    // The stream's whole content.
    Result<std::string> read_stream(const Stream& stream) const;
    // The same content as a view: into the file's own bytes when the stream's sectors lie one
    // after another there (as writers lay them out), else into `storage`, which then holds a
    // copy. Valid while this file and `storage` live. The same errors as read_stream.
    Result<std::string_view> stream_view(const Stream& stream, std::string& storage) const;

  private:
    struct Entry {
        std::u16string name;
        std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
        std::uint32_t left = 0, right = 0, child = 0;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    CompoundFile() = default;
    Status load();
    Result<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& table,
                                             std::uint32_t start, std::uint64_t limit) const;
    Result<std::string> read_chain(std::uint32_t start, std::uint64_t size) const;
    Result<std::uint32_t> find_child(std::uint32_t storage, std::u16string_view name) const;

    std::string bytes_;
    std::uint32_t sector_size_ = 512;
    std::uint32_t mini_sector_size_ = 64;
    std::uint32_t mini_cutoff_ = 4096;
    std::uint64_t sector_count_ = 0;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::vector<Entry> entries_;
    std::string mini_stream_;
};

}  // namespace quenlo
