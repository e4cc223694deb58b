#include "docread/markdown.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf.h"
#include "docread/html.h"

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

// The brackets and parentheses of one line, matched: each "[" with the "]" that closes it and
// each "(" with its ")", nesting counted, in one pass, so a line full of unmatched marks is still
// read in linear time. Only the marks' places are kept (the buffers from line to line), and a
// place is looked up among them.
class InlineMarks {
  public:
    static constexpr std::size_t npos = std::string_view::npos;

    void scan(std::string_view s) {
        at_.clear();
        match_.clear();
        open_brackets_.clear();
        open_parens_.clear();
        scanned_ = 0;
        scan_more(s);
    }

    // The same for a line that continues the one scanned last: `s` begins with it.
    void scan_more(std::string_view s) {
        s_ = s;
        std::size_t i = scanned_;
#if defined(__SSE2__)
        // Sixteen bytes at a time: the marks among them found by comparing all at once.
        const __m128i marks[] = {_mm_set1_epi8('['), _mm_set1_epi8(']'), _mm_set1_epi8('('),
                                 _mm_set1_epi8(')'), _mm_set1_epi8('>')};
        for (; i + 16 <= s.size(); i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            __m128i found = _mm_cmpeq_epi8(bytes, marks[0]);
            for (int k = 1; k < 5; ++k)
                found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, marks[k]));
            for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(found)); bits != 0;
                 bits &= bits - 1)
                add(i + static_cast<std::size_t>(__builtin_ctz(bits)));
        }
#endif
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '[' || c == ']' || c == '(' || c == ')' || c == '>') add(i);
        }
        scanned_ = s.size();
        next_close_paren_.assign(at_.size() + 1, kNone);
        next_angle_.assign(at_.size() + 1, kNone);
        for (std::size_t k = at_.size(); k-- > 0;) {
            const char c = s[at_[k]];
            next_close_paren_[k] = c == ')' ? at_[k] : next_close_paren_[k + 1];
            next_angle_[k] = c == '>' ? at_[k] : next_angle_[k + 1];
        }
    }

    // The "]" or ")" that closes the mark at `open`.
    std::size_t closing(std::size_t open) const { return found(match_[index(open)]); }

    // The first ">" at or after `from`.
    std::size_t next_angle(std::size_t from) const { return found(next_angle_[index(from)]); }

    // "[text](target)" or "[text][label]" (or "[text][]") opening at `open`: where its text ends
    // (the "]") and where the whole ends (its last character), when both exist. A target ends at
    // the ")" that closes its "(", or, when none does, at the first ")" after it.
    bool link(std::size_t open, std::size_t& close, std::size_t& end) const {
        close = closing(open);
        if (close == npos || close + 1 >= s_.size()) return false;
        if (s_[close + 1] == '(') {
            end = closing(close + 1);
            if (end == npos) end = found(next_close_paren_[index(close + 2)]);
            return end != npos;
        }
        if (s_[close + 1] == '[') {
            end = closing(close + 1);
            return end != npos;
        }
        return false;
    }

    // Whether a link begins on the line but does not end on it: a "[" that nothing closes, or a
    // closed "[text]" whose target or label is not closed.
    bool open_link() const {
        for (std::size_t k = 0; k < at_.size(); ++k) {
            if (s_[at_[k]] != '[') continue;
            if (match_[k] == kNone) return true;
            const std::size_t close = match_[k];
            if (close + 1 >= s_.size()) continue;
            if (s_[close + 1] == '(' && closing(close + 1) == npos &&
                found(next_close_paren_[index(close + 2)]) == npos)
                return true;
            if (s_[close + 1] == '[' && closing(close + 1) == npos) return true;
        }
        return false;
    }

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    static std::size_t found(std::uint32_t at) { return at == kNone ? npos : at; }

    // The mark at `i` of the line, matched with the one it closes.
    void add(std::size_t i) {
        const std::uint32_t k = static_cast<std::uint32_t>(at_.size());
        at_.push_back(static_cast<std::uint32_t>(i));
        match_.push_back(kNone);
        const char c = s_[i];
        if (c == '[') {
            open_brackets_.push_back(k);
        } else if (c == ']' && !open_brackets_.empty()) {
            match_[open_brackets_.back()] = static_cast<std::uint32_t>(i);
            open_brackets_.pop_back();
        } else if (c == '(') {
            open_parens_.push_back(k);
        } else if (c == ')' && !open_parens_.empty()) {
            match_[open_parens_.back()] = static_cast<std::uint32_t>(i);
            open_parens_.pop_back();
        }
    }
    // The first mark at or after the place `from`.
    std::size_t index(std::size_t from) const {
        return static_cast<std::size_t>(
            std::lower_bound(at_.begin(), at_.end(), static_cast<std::uint32_t>(from)) -
            at_.begin());
    }

    std::string_view s_;
    std::size_t scanned_ = 0;           // the bytes of s_ scanned
    std::vector<std::uint32_t> at_;     // where each mark stands, in order
    std::vector<std::uint32_t> match_;  // where the mark that closes each "[" and "(" stands
    std::vector<std::uint32_t> next_close_paren_;  // the first ")" at or after each mark
    std::vector<std::uint32_t> next_angle_;        // the first ">" at or after each mark
    std::vector<std::uint32_t> open_brackets_, open_parens_;
};

// The runs of backticks of one line, each with the next run of as many, found in one pass so
// that a line of many runs that nothing closes stays quick.
class BacktickRuns {
  public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    void scan(std::string_view s) {
        start_.clear();
        length_.clear();
        for (std::size_t i = s.find('`'); i != std::string_view::npos; i = s.find('`', i)) {
            std::size_t end = i;
            while (end < s.size() && s[end] == '`') ++end;
            start_.push_back(static_cast<std::uint32_t>(i));
            length_.push_back(static_cast<std::uint32_t>(end - i));
            i = end;
        }
        next_.assign(start_.size(), kNone);
        std::unordered_map<std::uint32_t, std::uint32_t> later;  // length: the next run's index
        for (std::size_t k = start_.size(); k-- > 0;) {
            auto [at, fresh] = later.try_emplace(length_[k], static_cast<std::uint32_t>(k));
            if (!fresh) {
                next_[k] = at->second;
                at->second = static_cast<std::uint32_t>(k);
            }
        }
    }

    // The run that begins at `i`: its length, and where the next run of as many begins (npos:
    // none does). False when no run begins there.
    bool at(std::size_t i, std::size_t& length, std::size_t& closing) const {
        const auto k = static_cast<std::size_t>(
            std::lower_bound(start_.begin(), start_.end(), static_cast<std::uint32_t>(i)) -
            start_.begin());
        if (k == start_.size() || start_[k] != i) return false;
        length = length_[k];
        closing = next_[k] == kNone ? std::string_view::npos : start_[next_[k]];
        return true;
    }

  private:
    std::vector<std::uint32_t> start_, length_, next_;
};

// A code span from the run of backticks at `i` to the next run of as many: its text copied as
// it stands (angle brackets, asterisks and underscores are the code's own), less one space at
// each end when it has both. A run that nothing closes is dropped. Gives where reading goes on.
std::size_t append_code_span(std::string_view s, std::size_t i, const BacktickRuns& runs,
                             std::string& out) {
    std::size_t length = 0, closing = 0;
    if (!runs.at(i, length, closing)) return i + 1;
    if (closing == std::string_view::npos) return i + length;
    std::string_view code = s.substr(i + length, closing - i - length);
    if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
        code.find_first_not_of(' ') != std::string_view::npos)
        code = code.substr(1, code.size() - 2);
    out += code;
    return closing + length;
}

// "&name;", "&#N;" or "&#xH;" at `i`, decoded as the HTML reader decodes it; any other "&" is
// copied. Gives where reading goes on.
std::size_t append_entity(std::string_view s, std::size_t i, std::size_t to, std::string& out) {
    // The longest entity of the table, or a code point's digits, is well inside this.
    constexpr std::size_t kLongestEntity = 12;
    std::size_t semi = i + 1;
    while (semi < to && semi - i <= kLongestEntity &&
           (is_ascii_letter(s[semi]) || is_ascii_digit(s[semi]) || s[semi] == '#'))
        ++semi;
    if (semi < to && s[semi] == ';' && semi > i + 1) {
        const std::string_view entity = s.substr(i, semi + 1 - i);
        std::string decoded = decode_html_entities(entity);
        if (decoded != entity) {
            out += decoded;
            return semi + 1;
        }
    }
    out += '&';
    return i + 1;
}

// Link text kept, images and tags removed, emphasis marks dropped, code spans kept as they stand
// and entities decoded; the characters [from, to) of the scanned line appended to `out`. Inside a
// link's text, images and tags go and a link inside it gives its text, while every other character
// is copied as it stands: a listener hears the link's words alone, wherever its brackets nest.
// Every mark is ASCII, so the walk goes byte by byte and copies the bytes of other characters as
// they stand.
void append_inline_text(std::string_view s, const InlineMarks& marks, std::size_t from,
                        std::size_t to, bool link_text, std::string& out,
                        const BacktickRuns* runs = nullptr) {
    std::size_t i = from;
    while (i < to) {
        char c = s[i];
        std::size_t close, end;
        if (c == '`' && runs) {
            i = append_code_span(s, i, *runs, out);
        } else if (c == '&') {
            i = append_entity(s, i, to, out);
        } else if (c == '!' && i + 1 < to && s[i + 1] == '[' && marks.link(i + 1, close, end) &&
                   end < to) {
            i = end + 1;
        } else if (c == '[' && marks.link(i, close, end) && end < to) {
            append_inline_text(s, marks, i + 1, close, true, out);
            i = end + 1;
        } else if (c == '<') {
            std::size_t gt = marks.next_angle(i + 1);
            if (gt != std::string_view::npos && gt < to && gt > i + 1 &&
                (is_ascii_letter(s[i + 1]) || s[i + 1] == '/' || s[i + 1] == '!')) {
                i = gt + 1;
            } else {
                out += c;
                ++i;
            }
        } else if (link_text) {
            out += c;
            ++i;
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

// The line's text after its marks at the start are gone; `marks` holds the line's marks already
// when `scanned`.
void append_inline_text(std::string_view s, InlineMarks& marks, bool scanned, std::string& out) {
    if (s.find_first_of("[<`&") == std::string_view::npos) {
        // No link, image, tag, code span or entity: only the emphasis marks go.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '*' || c == '`') continue;
            if (c == '_' && !(alphanumeric_before(s, i) && alphanumeric_after(s, i))) continue;
            out += c;
        }
        return;
    }
    if (!scanned) marks.scan(s);
    BacktickRuns runs;
    if (s.find('`') != std::string_view::npos) runs.scan(s);
    append_inline_text(s, marks, 0, s.size(), false, out, &runs);
}

// Whether the line's text, after its marks at the start are gone, is empty.
bool empty_inline_text(std::string_view s, InlineMarks& marks, std::string& scratch) {
    if (s.find_first_of("[<!`&") == std::string_view::npos) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '*' || c == '`') continue;
            if (c == '_' && !(alphanumeric_before(s, i) && alphanumeric_after(s, i))) continue;
            return false;
        }
        return true;
    }
    scratch.clear();
    append_inline_text(s, marks, false, scratch);
    return scratch.empty();
}

// The most lines after its first that one link's text and target may run over.
constexpr int kMaxLinkLines = 8;

// The lines from `pos` on that finish a link begun in the line text `s` and left open there:
// the position after the last of them, with `merged` holding `s` and the texts of those lines
// (their quote marks gone) joined by spaces, as the lines of a paragraph join, and `marks` those
// of `merged`; `line_marks` serves to read each line on its own. None when the
// paragraph ends first (a blank line, a heading, a list item, a fence, a table row, a rule, a
// comment, a line whose text is empty, or, with `indented_only`, a line not indented), or when
// kMaxLinkLines lines do not close it.
std::optional<std::size_t> link_continuation(std::string_view markdown, std::size_t pos,
                                             std::string_view s, bool indented_only,
                                             InlineMarks& marks, InlineMarks& line_marks,
                                             std::string& merged, std::string& scratch) {
    // The marks are those of `s`, scanned by the caller; they grow with the line.
    merged.assign(s);
    for (int taken = 0; taken < kMaxLinkLines && pos < markdown.size(); ++taken) {
        std::size_t nl = markdown.find('\n', pos);
        std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? markdown.size() : nl + 1;
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        std::string_view t = trim(line);
        if (t.empty() || t.starts_with("```") || t.starts_with("~~~") || t.starts_with('|') ||
            t.starts_with('#') || is_rule_line(t) || is_reference_definition(t) ||
            line.find(kCommentOpen) != std::string_view::npos)
            return std::nullopt;
        if (indented_only && line[0] != ' ' && line[0] != '\t') return std::nullopt;
        std::string_view u = t;
        while (u.starts_with('>')) u.remove_prefix(1);
        u = trim(u);
        if (strip_list_marks(u)) return std::nullopt;
        if (empty_inline_text(u, line_marks, scratch)) return std::nullopt;
        merged += ' ';
        merged += u;
        marks.scan_more(merged);
        if (!marks.open_link()) return pos;
    }
    return std::nullopt;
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
    InlineMarks marks, line_marks;
    std::string merged, scratch;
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
        const bool indented = list && !line.empty() && (line[0] == ' ' || line[0] == '\t');

        // A link whose text or target runs onto the next lines of its paragraph is read with
        // them as one line.
        bool scanned = false;
        if (!heading && s.find('[') != std::string_view::npos) {
            marks.scan(s);
            scanned = true;
            if (marks.open_link()) {
                // On success the marks are those of the merged line, else of another.
                if (auto next = link_continuation(markdown, pos, s, list_item || indented, marks,
                                                  line_marks, merged, scratch)) {
                    s = merged;
                    pos = *next;
                } else {
                    marks.scan(s);
                }
            }
        }

        // The line's text goes in after a separator that depends on whether it has any text, so
        // it is written first and the separator put before it when it is known.
        std::size_t at = out.size();
        append_inline_text(s, marks, scanned, out);
        // A heading's text ends where its words end, also when an image or a tag after them
        // left spaces behind.
        if (heading)
            while (out.size() > at && out.back() == ' ') out.pop_back();
        const bool empty = out.size() == at;
        const bool joinable = !heading && !list_item && !empty;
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
