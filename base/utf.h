// UTF-8 and UTF-16 helpers and the Unicode character properties text preparation uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

bool valid_utf8(std::string_view s);

// How many U+FFFD stand for an ill-formed sequence. Every well-formed sequence is kept either way.
enum class Utf8Repair {
    // One for each maximal subpart: the longest start of a well-formed sequence, or a lone byte
    // where none starts. What the Unicode standard recommends, and what a browser shows.
    MaximalSubpart,
    // One for each byte, as next_char decodes. The engine names its model by this rule, and the
    // voices stored on disk carry that name, so the engine keeps it.
    EachByte,
};

// The text as valid UTF-8, for showing or passing on a name or message that may not be UTF-8.
std::string replace_invalid_utf8(std::string_view s,
                                 Utf8Repair repair = Utf8Repair::MaximalSubpart);

// Decodes the character at s[i] and advances i past it. Invalid bytes decode as U+FFFD, one byte
// at a time, so a walk over damaged text always ends.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::size_t char_count(std::string_view s);

bool is_char_boundary(std::string_view s, std::size_t i);
// The nearest character boundary at or before i (i clamped to the text's size).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);

// UTF-16 code units in s[0, byte_offset).
std::uint64_t utf16_offset(std::string_view s, std::size_t byte_offset);
// Many offsets in one pass; `byte_offsets` must be in non-decreasing order.
std::vector<std::uint64_t> utf16_offsets(std::string_view s,
                                         const std::vector<std::uint64_t>& byte_offsets);
std::size_t utf16_length(std::string_view s);

// The character properties below come from tables the build writes from ICU, so they need no
// ICU at run time. The Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);  // White_Space
bool is_uppercase(char32_t c);   // Uppercase
bool is_alphabetic(char32_t c);  // Alphabetic
bool is_numeric(char32_t c);     // Nd, Nl or No

// Full lower-casing of a whole text (context-sensitive, language-neutral).
std::string to_lower(std::string_view s);
// The full lower-case form of one character standing alone, as `to_lower` gives it: the simple
// mapping, but U+0130 becomes "i" and a combining dot above (no other character's full form
// differs without context). Unlike `to_lower` it needs no ICU at run time.
std::string lower_char(char32_t c);
// The first character of c's full lower-case form.
char32_t lower_first(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool has_alphanumeric(std::string_view s);

}  // namespace quenlo
