// Names of the audio files the program writes, made from their content: a clip after its text,
// an audiobook after its title, a chapter file after the chapter's title. The callers add their
// own extension. Lengths are counted in characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quenlo {

// Every character but letters, digits (Alphabetic, Nd, Nl, No), the apostrophe and the hyphen
// becomes a space; as many characters come out as go in.
std::string file_stem_chars(std::string_view text);

// A clip's file-name base: the first 7 words of file_stem_chars, at most 50 characters; "Voice
// clip" when nothing is left.
std::string export_file_name(std::string_view text);

// Control characters and the nine characters Windows forbids in file names (< > : " / \ | ? *)
// become spaces; as many characters come out as go in.
std::string safe_file_name_chars(std::string_view text);

// An audiobook's or chapter's file-name base: the words of safe_file_name_chars, at most `max`
// characters, never ending in a space or a full stop; "Audiobook" when nothing is left.
std::string title_file_name(std::string_view title, std::size_t max);

// The longest start of `name`, cut at a character boundary, that leaves room for `tail` (such as
// " (2).m4b") within `max_bytes`, with no space or full stop left at its end.
std::string fit_file_name(std::string_view name, std::string_view tail, std::size_t max_bytes);

// The first n characters of the text (all of it when shorter).
std::string take_chars(std::string_view text, std::size_t n);

// The first of "name.ext", "name (2).ext", "name (3).ext", ... in the folder at which nothing
// exists (a dangling link counts as taken). Nothing is created; an empty extension adds none.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view extension);

}  // namespace quenlo
