/*
 * Turns free text into file-name bases and finds a path for them that is not yet taken. Text is
 * first filtered one decoded character at a time, with unwanted ones replaced by spaces, then
 * split into words and rejoined with single spaces, so runs of replaced characters collapse.
 * Length cuts come after that and can expose a new trailing space, hence the trimming behind them.
 * Nothing here keeps state; only the search for a free path looks at the disk.
 */
#include "apps/studio/src/stores/file_names.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/utf.h"

namespace quenlo {
namespace {

template <class Keep>
std::string map_chars(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        append_utf8(out, keep(c) ? c : U' ');
    }
    return out;
}

// The words of a text split at white space, at most `limit` of them, joined by one space.
std::string join_words(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t words = 0;
    std::size_t i = 0;
    while (i < text.size() && words < limit) {
        std::size_t start = i;
        while (start < text.size()) {
            // Peeks with a copy, because next_char moves its index: `start` must stay on the first
            // byte of the word.
            std::size_t next = start;
            if (!is_whitespace(next_char(text, next))) break;
            start = next;
        }
        std::size_t end = start;
        while (end < text.size()) {
            std::size_t next = end;
            if (is_whitespace(next_char(text, next))) break;
            end = next;
        }
        // After trailing white space both offsets sit at the end of the text; skipping that empty
        // word keeps a space from being added at the end.
        if (end > start) {
            if (!out.empty()) out.push_back(' ');
            out.append(text.substr(start, end - start));
            ++words;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string file_stem_chars(std::string_view text) {
    return map_chars(text,
                     [](char32_t c) { return is_alphanumeric(c) || c == U'\'' || c == U'-'; });
}

std::string export_file_name(std::string_view text) {
    // "Hi, it's 5.30!" becomes "Hi it's 5 30": the full stop splits a word, the apostrophe does
    // not.
    std::string name = join_words(file_stem_chars(text), 7);
    if (char_count(name) > 50) name = std::string(trim_end(take_chars(name, 50)));
    if (name.empty()) return "Voice clip";
    return name;
}

std::string safe_file_name_chars(std::string_view text) {
    return map_chars(text, [](char32_t c) {
        // Compares code points, not bytes: "À" is encoded as C3 80, yet its value U+00C0 lies
        // outside the control range.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        switch (c) {
            case U'<':
            case U'>':
            case U':':
            case U'"':
            case U'/':
            case U'\\':
            case U'|':
            case U'?':
            case U'*':
                return false;
            default:
                return true;
        }
    });
}

std::string title_file_name(std::string_view title, std::size_t max) {
    std::string name = join_words(safe_file_name_chars(title), static_cast<std::size_t>(-1));
    if (name.empty()) return "Audiobook";
    if (char_count(name) > max) {
        name = std::string(trim_end(take_chars(name, max)));
        if (name.empty()) return "Audiobook";
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // A title such as "..." passes the earlier checks and is emptied only by the loop above.
    if (name.empty()) return "Audiobook";
    return name;
}

std::string fit_file_name(std::string_view name, std::string_view tail, std::size_t max_bytes) {
    // A tail longer than the limit gives no room instead of wrapping around to a huge size.
    const std::size_t room = max_bytes > tail.size() ? max_bytes - tail.size() : 0;
    if (name.size() <= room) return std::string(name);
    // `name` is longer than `room` here, so name[end] exists. With "é" (two bytes) and room for
    // one, it is a continuation byte, so the cut moves back to 0 and the result is empty.
    std::size_t end = room;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '.')) --end;
    return std::string(name.substr(0, end));
}

std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) next_char(text, i);
    return std::string(text.substr(0, i));
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view extension) {
    for (std::uint64_t n = 1;; ++n) {
        std::string file = n == 1 ? std::string(name) : fmt::format("{} ({})", name, n);
        if (!extension.empty()) file = fmt::format("{}.{}", file, extension);
        std::filesystem::path candidate = folder / file;
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(candidate, ec);
        // An error also ends the search, as a folder that cannot be examined would otherwise keep
        // the loop counting.
        if (ec || st.type() == std::filesystem::file_type::not_found) return candidate;
    }
}

}  // namespace quenlo
