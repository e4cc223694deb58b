#include "docread/markdown.h"

#include <vector>

#include "base/utf.h"

namespace quenlo {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_rule_line(std::string_view t) {
    return !t.empty() && t.find_first_not_of(" *-=_") == std::string_view::npos;
}

// Removes list marks from the start of s; true when one was removed.
bool strip_list_marks(std::string_view& s) {
    bool removed = false;
    if (s.starts_with("- [ ] ") || s.starts_with("- [x] ")) {
        s.remove_prefix(6);
        removed = true;
    } else if (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")) {
        s.remove_prefix(2);
        removed = true;
    }
    std::size_t digits = 0;
    while (digits < s.size() && is_ascii_digit(s[digits])) ++digits;
    if (digits > 0 && s.substr(digits).starts_with(". ")) {
        s.remove_prefix(digits + 2);
        removed = true;
    }
    return removed;
}

bool alphanumeric_before(std::string_view s, std::size_t i) {
    if (i == 0) return false;
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return is_alphanumeric(next_char(s, start));
}

bool alphanumeric_after(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size()) return false;
    std::size_t j = i + 1;
    return is_alphanumeric(next_char(s, j));
}

// Finds the next occurrence of one character for searches whose start never moves back, so a line
// full of unmatched "[" or "<" is still read in linear time.
class ForwardFinder {
  public:
    explicit ForwardFinder(char c) : c_(c) {}
    std::size_t find(std::string_view s, std::size_t from) {
        if (!known_ || (found_ != std::string_view::npos && found_ < from)) {
            found_ = s.find(c_, from);
            known_ = true;
        }
        return found_;
    }

  private:
    char c_;
    bool known_ = false;
    std::size_t found_ = std::string_view::npos;
};

// Link text kept, images and tags removed, emphasis and code marks dropped. Every mark is ASCII,
// so the walk goes byte by byte and copies the bytes of other characters as they stand.
std::string inline_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    ForwardFinder next_bracket(']'), next_paren(')'), next_angle('>');
    // "[text](target)" opening at `open`: where "]" and the ")" after "(" are, if both exist.
    auto bracket_link = [&](std::size_t open, std::size_t& close, std::size_t& end) {
        close = next_bracket.find(s, open + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(')
            return false;
        end = next_paren.find(s, close + 2);
        return end != std::string_view::npos;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        std::size_t close, end;
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[' && bracket_link(i + 1, close, end)) {
            i = end + 1;
        } else if (c == '[' && bracket_link(i, close, end)) {
            out.append(s.substr(i + 1, close - i - 1));
            i = end + 1;
        } else if (c == '<') {
            std::size_t gt = next_angle.find(s, i + 1);
            if (gt != std::string_view::npos && gt > i + 1 &&
                (is_ascii_letter(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!')) {
                i = gt + 1;
            } else {
                out += c;
                ++i;
            }
        } else if (c == '*' || c == '`') {
            ++i;
        } else if (c == '_') {
            if (alphanumeric_before(s, i) && alphanumeric_after(s, i)) out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string markdown_to_text(std::string_view markdown) {
    std::vector<std::string> out;
    bool front_matter = false, fence = false, paragraph = false, list = false;
    std::size_t line_index = 0;

    for (std::size_t pos = 0; pos < markdown.size(); ++line_index) {
        std::size_t nl = markdown.find('\n', pos);
        std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? markdown.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        std::string_view t = trim(line);
        if (front_matter) {
            if (t == "---") front_matter = false;
            continue;
        }
        if (line_index == 0 && t == "---") {
            front_matter = true;
            continue;
        }
        if (t.starts_with("```") || t.starts_with("~~~")) {
            fence = !fence;
            continue;
        }
        if (fence || t.starts_with("|") || is_rule_line(t)) continue;

        const bool heading = t.starts_with("#");
        std::string_view s = t;
        while (s.starts_with('#')) s.remove_prefix(1);
        while (s.starts_with('>')) s.remove_prefix(1);
        s = trim(s);
        const bool list_item = strip_list_marks(s);

        std::string text = inline_text(s);
        if (heading && !text.empty()) {
            char last = text.back();
            if (last != '.' && last != '!' && last != '?' && last != ':') text += '.';
        }

        const bool joinable = !heading && !list_item && !text.empty();
        const bool indented = list && !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (heading) out.emplace_back();
        if (!out.empty() && joinable && (paragraph || indented)) {
            out.back() += ' ';
            out.back() += text;
        } else {
            out.push_back(std::move(text));
        }
        if (heading) out.emplace_back();
        paragraph = joinable && !indented;
        list = (joinable && indented) || list_item;
    }

    std::string result;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k > 0) result += '\n';
        result += out[k];
    }
    return result;
}

}  // namespace quenlo
