// Small documents made at test time: ZIP archives (libzip), compound files and Word 97-2003
// documents (our own writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::testing_fixtures {

// A fresh folder for one test's files, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, const std::string& bytes);

// A ZIP archive of the entries, deflated.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries);

// A .docx archive holding "word/document.xml" with `body` inside <w:body>, and "word/styles.xml"
// when `styles` is not empty (the text inside <w:styles>).
std::string docx_document_xml(const std::string& body);
void write_docx(const std::filesystem::path& path, const std::string& body,
                const std::string& styles = "");

// A version 3 compound file (512-byte sectors) with the streams at the root; streams under 4,096
// bytes go to the mini stream.
struct CompoundImage {
    std::string bytes;
    std::vector<std::uint32_t> stream_starts;  // first sector (or mini sector) of each stream
    std::uint32_t directory_start = 0;
};
CompoundImage make_compound_file(const std::vector<std::pair<std::string, std::string>>& streams);
// Sets entry `sector` of the allocation table (its first table sector) in a made image.
void set_fat_entry(std::string& image, std::uint32_t sector, std::uint32_t value);

// A Word 97-2003 document: the WordDocument stream with a FIB and the pieces' text, and a table
// stream with the piece table.
struct DocPiece {
    std::u16string text;
    bool compressed = true;  // 8-bit Windows-1252 (each unit must be below 256), else UTF-16LE
};
struct WordDoc {
    std::vector<DocPiece> pieces;
    std::uint16_t flags = 0;  // FibBase flags; 0x0200 names "1Table"
    std::string table_name = "0Table";
    std::string prc;                // bytes placed before the Pcdt in the CLX
    std::string clx;                // when not empty: the whole CLX, as given
    std::string extra_stream_name;  // an extra stream beside the two, when not empty
    std::size_t word_size = 0;      // the WordDocument stream is padded to at least this size
    std::vector<std::pair<std::size_t, std::string>> word_patches;  // bytes written at offsets
    std::size_t word_truncate = 0;  // when not 0: the WordDocument stream cut to this size
};
std::string make_word_document(const WordDoc& doc);

void put_u16(std::string& b, std::size_t at, std::uint16_t v);
void put_u32(std::string& b, std::size_t at, std::uint32_t v);
std::string u16_bytes(std::uint16_t v);
std::string u32_bytes(std::uint32_t v);

}  // namespace quenlo::testing_fixtures
