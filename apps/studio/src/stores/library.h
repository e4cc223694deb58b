// The reading library: one folder per opened document under <data>/library, at most 100.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "docread/book.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"

namespace quenlo {

struct ChapterMeta {
    std::string title;
    std::uint64_t start = 0;    // byte offset in text.txt
    std::uint64_t start16 = 0;  // the same place in UTF-16 units
    std::uint64_t chars = 0;    // characters up to the next chapter or the end
    bool operator==(const ChapterMeta&) const = default;
};

struct Doc {
    std::string id;
    std::string title;
    std::string author;
    std::string source;
    std::uint64_t source_size = 0;
    std::uint64_t source_modified = 0;
    std::uint64_t added = 0;
    std::uint64_t opened = 0;
    std::uint64_t len16 = 0;
    std::uint64_t chars = 0;
    std::vector<ChapterMeta> chapters;
    std::uint64_t position = 0;  // UTF-16 offset
    bool finished = false;
    bool operator==(const Doc&) const = default;
};

Result<Doc> read_doc_json(std::string_view text);
void write_doc(JsonWriter& w, const Doc& d);
std::string doc_pretty_json(const Doc& d);
std::string doc_compact_json(const Doc& d);

std::vector<ChapterMeta> chapter_metas(const std::vector<Chapter>& chapters,
                                       const std::vector<std::uint64_t>& starts,
                                       std::string_view text);

class Library {
  public:
    static constexpr std::size_t kMaxDocuments = 100;

    // Removes the document folders a crash left without meta.json, once they are ten minutes old.
    explicit Library(std::filesystem::path dir, Clock clock = system_clock());

    Result<std::filesystem::path> doc_dir(std::string_view id) const;
    Result<Doc> get(std::string_view id) const;
    Result<std::string> text(std::string_view id) const;
    // Most recently opened first; never fails.
    std::vector<Doc> list() const;
    // Stores an opened document, or renews the stored one of the same unchanged file.
    Result<Doc> add(const std::filesystem::path& path, const Book& book) const;
    Status write_meta(const Doc& doc) const;
    Result<Doc> touch(std::string_view id) const;
    void trim() const;
    Status remove(std::string_view id) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    Clock clock_;
};

}  // namespace quenlo
