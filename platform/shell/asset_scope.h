// The local-file protocol's scope: the files the front end may load through "asset:", empty at
// start and widened one file at a time. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quenlo::shell {

class AssetScope {
  public:
    // Allows exactly this file (its absolute, normalised path).
    void allow(const std::filesystem::path& path);
    bool allowed(const std::filesystem::path& path) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
};

// A byte range of a file, both ends included.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
};

// The one range a "Range: bytes=..." header asks for in a file of `size` bytes: "a-b", "a-" or
// "-n" (the last n). Nothing when the header is not a single satisfiable byte range.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size);

// The file an asset URL path names: the percent-decoded path, which must be absolute.
std::optional<std::filesystem::path> asset_path(std::string_view url_path);

// Percent-decodes `text`; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The MIME type the shell serves a file under, by its extension.
std::string mime_type(std::string_view path);

}  // namespace quenlo::shell
