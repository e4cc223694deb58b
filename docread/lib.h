// The document reader's entry points: one document file as one speakable text (`extract_text`),
// and as a book with title, author and chapters (`open_book`).
//
// .md/.markdown, .docx and .epub files become books by their own structure (Markdown headings,
// Word heading styles, the EPUB spine and table of contents); every other file through its flat
// text and chapter detection. Every operation is a pure function of the file: no state between
// calls, any thread, several at once. Files above 50 MiB are refused before any reader opens them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "docread/book.h"
#include "docread/limits.h"
#include "base/error.h"

namespace quenlo {

// The text after the last "." of the file name, ASCII letters lower-cased; empty when the name
// has no ".", when its only "." is its first character, or when the extension is not UTF-8.
std::string document_extension(const std::filesystem::path& path);
// The file name without its last extension, invalid UTF-8 replaced by U+FFFD; empty for a path
// without a file name.
std::string document_stem(const std::filesystem::path& path);

// "can't open {}" (the path as given) over the system error when the file's metadata cannot be
// read, or over "not a regular file" (or the folder's error) when it is no regular file.
Status check_regular_file(const std::filesystem::path& path);
// check_regular_file, then "That file is too large ({} MB)." above 52,428,800 bytes.
Status check_file_size(const std::filesystem::path& path);

// The whole file with invalid UTF-8 replaced; the system's read error, or "too large" when the
// file turns out to hold more than 52,428,800 bytes.
Result<std::string> read_text_file(const std::filesystem::path& path);

// The document's normalised text: paragraphs separated by one blank line. The outermost message
// of an error is what the user is shown ("Tallowby can open .txt, .md, .docx, .doc, .pdf and
// .epub files.", "That file has no text to read.", the readers' messages).
// `limits` bound what the document may unpack into (one budget per document).
Result<std::string> extract_text(const std::filesystem::path& path);
Result<std::string> extract_text(const std::filesystem::path& path, const ReadLimits& limits);

// The document as a book. Title: the document's own, else the file stem; chapters never empty.
Result<Book> open_book(const std::filesystem::path& path);
Result<Book> open_book(const std::filesystem::path& path, const ReadLimits& limits);

// Told the text of a book in pieces while its document is still being read, each piece after the
// ones told before it. Together they are what the reading can tell so far of the text that
// join_chapters makes of the finished book: a forecast, which that text may depart from, so a
// caller compares the two before it takes any of the pieces for the book's text.
using TextPieces = std::function<void(std::string_view piece)>;

// open_book, telling `pieces` the text of a PDF as its pages come (PdfTextPreview); other
// documents tell nothing. The book, and every error, are open_book's.
Result<Book> open_book(const std::filesystem::path& path, const ReadLimits& limits,
                       const TextPieces& pieces);

// The forecast of a PDF's book text from the output of its PDF reader as it comes (see
// kPdfPageEnd): the lines up to the last paragraph break, re-joined and normalised as the
// finished book's paragraphs are, told as one piece once `batch` bytes of output or more wait;
// a piece after the first begins with the paragraph break. Once the outline marks a chapter
// (whose title may go into the text) nothing more is told.
class PdfTextPreview {
  public:
    static constexpr std::size_t kBatch = 128 << 10;
    explicit PdfTextPreview(TextPieces pieces, std::size_t batch = kBatch)
        : pieces_(std::move(pieces)), batch_(batch) {}
    // All of the output so far, up to a page end.
    void pages(std::string_view output);

  private:
    TextPieces pieces_;
    std::size_t batch_;
    std::size_t taken_ = 0;  // the output before this has been told
    bool told_ = false;      // a piece has been told
    bool stopped_ = false;
};

}  // namespace quenlo
