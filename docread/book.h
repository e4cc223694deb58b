// The book model every document reader delivers, chapter detection for flat texts, and joining a
// book back into one text with the byte offset of each chapter.
//
// All operations are pure, never fail and may run on any thread. Texts are UTF-8; offsets and
// lengths are bytes unless a comment says characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

struct Chapter {
    std::string title;  // empty: an untitled chapter
    std::string text;
    bool operator==(const Chapter&) const = default;
};

struct Book {
    std::string title;
    std::string author;
    std::vector<Chapter> chapters;
    bool operator==(const Book&) const = default;
};

struct BookText {
    std::string text;                   // the rendered chapters joined with "\n\n"
    std::vector<std::uint64_t> starts;  // one offset per chapter into `text`; the first is 0
    bool operator==(const BookText&) const = default;
};

// Normalises the text, finds its chapters and cuts a lone untitled chapter by size.
Book book_from_text(const std::string& title, std::string_view text);

BookText join_chapters(const Book& book);
// The chapter as it reads in the joined text: its title line (with a full stop) and a blank line
// before the text, unless the text already begins with the title, also after a number ("1.
// Scope") or a label line of its own ("Chapter 1") that opens it.
std::string render_chapter(const Chapter& chapter);

// Chapters at the headings of a flat text; one untitled chapter holding the whole text when fewer
// than two substantial headings are found. Never empty.
std::vector<Chapter> split_into_chapters(std::string_view text);
// Bytes [begin, end) of a text.
struct TextRange {
    std::size_t begin, end;
};
// The same, where no line that begins inside one of the `plain` ranges (in order, apart) is a
// heading or counts as a Roman-numeral line: the lines of a table of contents or an index.
std::vector<Chapter> split_into_chapters(std::string_view text, std::span<const TextRange> plain);
// Untitled parts of about 24,000 bytes or more, cut only between paragraphs. Never empty.
std::vector<Chapter> split_by_size(std::string_view text);

// One line that reads as a chapter heading: "Chapter 12", "Première partie", "第三章", "Prologue".
bool is_chapter_heading(std::string_view line);
// A line made of upper-case Roman numerals alone, trailing full stops allowed: "XIV.".
bool is_roman_heading_line(std::string_view line);
// A number as a heading writes it; `word` is already lower-cased.
bool is_number_word(std::string_view word);
// 1 to 7 bytes, each one of "ivxlcdm".
bool is_roman_numeral(std::string_view word);
// The line's words, split at white space, trimmed of punctuation at both ends and lower-cased.
std::vector<std::string> heading_words(std::string_view line);

// The blocks that pass as headings (or, in Roman mode, as Roman-numeral lines).
std::vector<std::size_t> heading_candidates(std::span<const std::string_view> blocks, bool roman);
// The candidates followed by at least 200 bytes of blocks before the next candidate.
std::vector<std::size_t> keep_substantial_headings(std::span<const std::size_t> candidates,
                                                   std::span<const std::string_view> blocks);

// Runs of white space become one space; no white space at either end.
std::string collapse_whitespace(std::string_view text);

}  // namespace quenlo
