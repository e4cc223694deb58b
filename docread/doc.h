// Word 97-2003 documents (.doc): the text of every piece of the piece table, as plain text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "docread/limits.h"
#include "base/error.h"

namespace quenlo {

// The cleaned text of all stories of the document (main text, notes, headers, text boxes) in
// piece-table order; not yet normalised. The raw text counts against `budget`, so a piece table
// whose pieces overlap cannot make more text than the budget allows.
Result<std::string> read_doc_text(const std::filesystem::path& path, ReadBudget& budget);
Result<std::string> read_doc_text(const std::filesystem::path& path);
// The same from the bytes of a file.
Result<std::string> doc_text_from_bytes(std::string bytes, ReadBudget& budget);

// Drops field instructions, turns Word's control characters into plain text, and doubles every
// line break so that each paragraph end, cell end and page break becomes a paragraph break.
std::string clean_word_text(std::string_view raw);

// Windows-1252 bytes as UTF-8 (the WHATWG index: the five undefined bytes map to themselves).
std::string decode_windows_1252(std::string_view bytes);

}  // namespace quenlo
