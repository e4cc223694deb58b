#include "docread/markdown.h"

#include "base/utf.h"

namespace quenlo {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_rule_line(std::string_view t) {
    return !t.empty() && t.find_first_not_of(" *-=_") == std::string_view::npos;
}

// "[label]: destination", optionally followed by a title in quotes or parentheses: a link
// reference definition, which only gives links their addresses. A footnote ("[^1]: ...") and a
// label followed by ordinary words are text.
bool is_reference_definition(std::string_view t) {
    if (!t.starts_with('[') || t.starts_with("[^")) return false;
    std::size_t close = t.find("]:");
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view rest = trim(t.substr(close + 2));
    if (rest.empty()) return false;
    std::size_t gap = rest.find_first_of(" \t");
    if (gap == std::string_view::npos) return true;
    std::string_view title = trim(rest.substr(gap));
    return title.starts_with('"') || title.starts_with('\'') || title.starts_with('(');
}

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";

}  // namespace

std::string_view strip_markdown_comments(std::string_view line, bool& in_comment,
                                         std::string& kept) {
    if (!in_comment && line.find(kCommentOpen) == std::string_view::npos) return line;
    kept.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        if (in_comment) {
            std::size_t close = line.find(kCommentClose, i);
            if (close == std::string_view::npos) return kept;
            in_comment = false;
            i = close + kCommentClose.size();
            continue;
        }
        std::size_t open = line.find(kCommentOpen, i);
        if (open == std::string_view::npos) {
            kept.append(line.substr(i));
            break;
        }
        kept.append(line.substr(i, open - i));
        in_comment = true;
        i = open + kCommentOpen.size();
    }
    return kept;
}

namespace {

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

// Link text kept, images and tags removed, emphasis and code marks dropped; appended to `out`.
// Every mark is ASCII, so the walk goes byte by byte and copies the bytes of other characters as
// they stand.
void append_inline_text(std::string_view s, std::string& out) {
    ForwardFinder next_bracket(']'), next_paren(')'), next_angle('>');
    // "[text](target)" opening at `open`: where "]" and the ")" after "(" are, if both exist.
    auto bracket_link = [&](std::size_t open, std::size_t& close, std::size_t& end) {
        close = next_bracket.find(s, open + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(')
            return false;
        end = next_paren.find(s, close + 2);
        return end != std::string_view::npos;
    };
    // "[text][label]" or "[text][]" opening at `open`: where the first "]" and the label's "]"
    // are. Whether the label is defined is not asked: "][" marks a reference link well enough.
    auto reference_link = [&](std::size_t open, std::size_t& close, std::size_t& end) {
        close = next_bracket.find(s, open + 1);
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '[')
            return false;
        end = next_bracket.find(s, close + 2);
        return end != std::string_view::npos;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        std::size_t close, end;
        if (c == '!' && i + 1 < s.size() && s[i + 1] == '[' && bracket_link(i + 1, close, end)) {
            i = end + 1;
        } else if (c == '!' && i + 1 < s.size() && s[i + 1] == '[' &&
                   reference_link(i + 1, close, end)) {
            i = end + 1;
        } else if (c == '[' && bracket_link(i, close, end)) {
            out.append(s.substr(i + 1, close - i - 1));
            i = end + 1;
        } else if (c == '[' && reference_link(i, close, end)) {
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
}

}  // namespace

std::string markdown_to_text(std::string_view markdown) {
    // The output lines, joined with "\n", are written straight into one text: a new line is a
    // "\n" after the last one, and a paragraph line joins the last one with a space.
    std::string out;
    out.reserve(markdown.size());
    bool any_line = false;
    bool front_matter = false, fence = false, paragraph = false, list = false;
    bool comment = false;  // inside an HTML comment that began on an earlier line
    std::string uncommented;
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
        if (!comment && (t.starts_with("```") || t.starts_with("~~~"))) {
            fence = !fence;
            continue;
        }
        if (fence) continue;
        // Comments are not read, whether on one line or many; a line that held nothing else is
        // dropped like a rule, so it neither breaks nor joins paragraphs.
        if (comment || line.find(kCommentOpen) != std::string_view::npos) {
            line = strip_markdown_comments(line, comment, uncommented);
            t = trim(line);
            if (t.empty()) continue;
        }
        if (t.starts_with("|") || is_rule_line(t) || is_reference_definition(t)) continue;

        const bool heading = t.starts_with("#");
        std::string_view s = t;
        while (s.starts_with('#')) s.remove_prefix(1);
        while (s.starts_with('>')) s.remove_prefix(1);
        s = trim(s);
        const bool list_item = strip_list_marks(s);

        // The line's text goes in after a separator that depends on whether it has any text, so
        // it is written first and the separator put before it when it is known.
        std::size_t at = out.size();
        append_inline_text(s, out);
        const bool empty = out.size() == at;
        const bool joinable = !heading && !list_item && !empty;
        const bool indented = list && !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (heading) {
            if (!empty) {
                char last = out.back();
                if (last != '.' && last != '!' && last != '?' && last != ':') out += '.';
            }
            // An empty line, the heading's line and another empty line.
            out.insert(at, any_line ? "\n\n" : "\n");
            out += '\n';
            any_line = true;
        } else if (any_line && joinable && (paragraph || indented)) {
            out.insert(at, 1, ' ');
        } else if (any_line) {
            out.insert(at, 1, '\n');
        } else {
            any_line = true;
        }
        paragraph = joinable && !indented;
        list = (joinable && indented) || list_item;
    }
    return out;
}

}  // namespace quenlo
