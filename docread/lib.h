// The document reader's entry points: one document file as one speakable text (`extract_text`),
// and as a book with title, author and chapters (`open_book`).
//
// .md/.markdown, .docx and .epub files become books by their own structure (Markdown headings,
// Word heading styles, the EPUB spine and table of contents); every other file through its flat
// text and chapter detection. Every operation is a pure function of the file: no state between
// calls, any thread, several at once. Files above 50 MiB are refused before any reader opens them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace quenlo
