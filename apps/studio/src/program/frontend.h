// The packaged front end: the files of ui/ and the fonts, brotli-compressed into the program at
// build time, the script hashes the content-security policy admits, and how a request path finds
// its file.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::studio {

struct PackagedFile {
    std::string_view path;                  // "/app.js"
    std::span<const unsigned char> brotli;  // the compressed bytes
};

// The generated tables (made by tools/make_frontend_table).
std::span<const PackagedFile> packaged_files();
std::span<const std::string_view> packaged_script_hashes();

class PackagedFrontEnd {
  public:
    PackagedFrontEnd(std::span<const PackagedFile> files,
                     std::span<const std::string_view> script_hashes,
                     std::map<std::string, std::vector<std::string>> page_hashes);
    // The program's own front end, from the generated tables.
    static PackagedFrontEnd packaged();

    // The file's bytes, decompressed; nothing when the path is not in the map or the file does not
    // decompress.
    std::optional<std::string> get(std::string_view path) const;
    // The script hashes followed by the page's own hashes.
    std::vector<std::string> hashes(std::string_view page) const;

    struct Found {
        std::string path;  // the file served, "/index.html"
        std::string bytes;
    };
    // A request path of our origin to its file: the trailing "/" removed, percent-decoded, then
    // the path itself, path.html, path/index.html and at last index.html.
    std::optional<Found> resolve(std::string_view request_path) const;

    std::span<const PackagedFile> files() const { return files_; }

  private:
    const PackagedFile* find(std::string_view path) const;

    std::span<const PackagedFile> files_;
    std::span<const std::string_view> script_hashes_;
    std::map<std::string, std::vector<std::string>> page_hashes_;
};

}  // namespace quenlo::studio
