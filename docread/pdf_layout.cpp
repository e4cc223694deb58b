// The line layout of PDF pages, kept apart from the rest of the PDF reader so that the helper
// program links only this and the UTF-8 helpers.
#include <algorithm>
#include <cmath>

#include <fribidi.h>

#include "base/utf.h"
#include "docread/pdf.h"

namespace quenlo {

namespace {

// The narrowest unmarked gap between two words of a line that reads as a space, as a part of the
// taller word's height.
constexpr double kSpaceGap = 0.25;

bool same_line(const PdfWord& a, const PdfWord& b) {
    if (a.rotation != b.rotation) return false;
    bool horizontal = a.rotation % 2 == 0;
    double a0 = horizontal ? a.y_min : a.x_min, a1 = horizontal ? a.y_max : a.x_max;
    double b0 = horizontal ? b.y_min : b.x_min, b1 = horizontal ? b.y_max : b.x_max;
    double overlap = std::min(a1, b1) - std::max(a0, b0);
    double size = std::min(a1 - a0, b1 - b0);
    if (overlap < 0 || overlap < 0.5 * size) return false;
    switch (a.rotation) {
        case 0:
            return b.x_min >= a.x_min;
        case 1:
            return b.y_min >= a.y_min;
        case 2:
            return b.x_max <= a.x_max;
        default:
            return b.y_max <= a.y_max;
    }
}

// Whether a space goes between two words of one line. The PDF library marks the spaces inside
// each of its own lines, but two of its lines that share a baseline (table cells, columns side by
// side) meet with none marked, so a wide enough gap counts as one. A narrower gap, such as before
// a raised note number, joins the words as they stand.
bool space_between(const PdfWord& previous, const PdfWord& next) {
    if (previous.space_after) return true;
    bool horizontal = previous.rotation % 2 == 0;
    double height = horizontal ? std::max(previous.y_max - previous.y_min, next.y_max - next.y_min)
                               : std::max(previous.x_max - previous.x_min, next.x_max - next.x_min);
    double gap;
    switch (previous.rotation) {
        case 0:
            gap = next.x_min - previous.x_max;
            break;
        case 1:
            gap = next.y_min - previous.y_max;
            break;
        case 2:
            gap = previous.x_min - next.x_max;
            break;
        default:
            gap = previous.y_min - next.y_max;
            break;
    }
    return gap >= kSpaceGap * height;
}

// The direction a character takes in a line, as the PDF library's own text output tells them
// apart: letters written from right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko and their
// presentation forms), other letters, digits, and the rest (spaces, punctuation, symbols).
enum class Direction : std::uint8_t { neutral, left, right, number };

Direction direction_of(char32_t c) {
    if (c < 0x80) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return Direction::left;
        if (c >= '0' && c <= '9') return Direction::number;
        return Direction::neutral;
    }
    if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9)) return Direction::number;
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
        (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
        (c >= 0x1E800 && c <= 0x1EFFF))
        return Direction::right;
    if (c == 0xAA || c == 0xB5 || c == 0xBA) return Direction::left;
    if (c < 0xC0 || c == 0xD7 || c == 0xF7) return Direction::neutral;
    // General punctuation to the symbols and arrows, CJK punctuation, and the vertical, small and
    // full-width forms of punctuation.
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
        (c >= 0xFE00 && c <= 0xFE6F) || (c >= 0xFF00 && c <= 0xFF20) ||
        (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65))
        return Direction::neutral;
    return Direction::left;
}

// Whether the word is marks alone (Arabic vowel marks, Hebrew points) drawn without width.
bool marks_only(const PdfWord& w) {
    constexpr double kNoWidth = 0.05;  // of the word's height
    if (w.rotation != 0 || w.x_max - w.x_min > kNoWidth * (w.y_max - w.y_min)) return false;
    for (std::size_t i = 0; i < w.text.size();)
        if (fribidi_get_bidi_type(next_char(w.text, i)) != FRIBIDI_TYPE_NSM) return false;
    return true;
}

// Whether the text may hold a letter written from right to left: a lead byte of U+0590 to
// U+07FF, or of the three- and four-byte ranges that hold such letters.
bool may_hold_right_to_left(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0xD6) continue;
        if (b <= 0xDF) return true;
        if (i + 1 < text.size()) {
            const unsigned char n = static_cast<unsigned char>(text[i + 1]);
            if ((b == 0xE0 && n >= 0xA0 && n <= 0xA3) || (b == 0xEF && n >= 0xAC && n <= 0xBB) ||
                (b == 0xF0 && (n == 0x90 || n == 0x9E)))
                return true;
        }
    }
    return false;
}

}  // namespace

// A line's characters, which the PDF library gives from left to right as they stand on the
// page, put in the order they are written. The bidirectional algorithm (FriBidi's) resolves each
// character's level on the page's direction, as it would for the written text: the characters
// as they stand are the written ones with each run above the page's level turned round, and
// turning them round again restores them. A glyph's characters (a ligature's letters, a letter
// and the marks after it) turn as one, and a mirrored bracket in a right-to-left run gets back
// the form it is written with.
void PdfTextLayout::to_written_order(std::u32string& line, bool left_to_right_page) {
    static_assert(sizeof(FriBidiChar) == sizeof(char32_t));
    const std::size_t n = line.size();
    if (n == 0 || n > static_cast<std::size_t>(std::numeric_limits<FriBidiStrIndex>::max())) return;
    const auto* chars = reinterpret_cast<const FriBidiChar*>(line.data());
    const auto len = static_cast<FriBidiStrIndex>(n);
    bidi_types_.resize(n);
    bidi_brackets_.resize(n);
    bidi_levels_.resize(n);
    fribidi_get_bidi_types(chars, len, bidi_types_.data());
    fribidi_get_bracket_types(chars, len, bidi_types_.data(), bidi_brackets_.data());
    FriBidiParType direction = left_to_right_page ? FRIBIDI_PAR_LTR : FRIBIDI_PAR_RTL;
    const FriBidiLevel top = fribidi_get_par_embedding_levels_ex(
        bidi_types_.data(), bidi_brackets_.data(), len, &direction, bidi_levels_.data());
    if (top <= 0) return;
    // The units that turn whole: a character with the marks and the other characters of its
    // glyph after it, at the level of its first.
    units_.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || !(line_joined_[i] || bidi_types_[i] == FRIBIDI_TYPE_NSM))
            units_.push_back(static_cast<std::uint32_t>(i));
    const std::size_t units = units_.size();
    order_.resize(units);
    for (std::size_t u = 0; u < units; ++u) order_[u] = static_cast<std::uint32_t>(u);
    auto level = [&](std::size_t u) { return bidi_levels_[units_[order_[u]]]; };
    FriBidiLevel lowest_odd = top;
    for (std::size_t u = 0; u < units; ++u)
        if (level(u) % 2 == 1) lowest_odd = std::min(lowest_odd, level(u));
    // From the highest level down to the lowest odd one, each run at that level or above turns
    // round.
    for (FriBidiLevel at = static_cast<FriBidiLevel>(top - 1); at >= lowest_odd; --at) {
        for (std::size_t u = 0; u < units;) {
            if (level(u) < at) {
                ++u;
                continue;
            }
            std::size_t end = u;
            while (end < units && level(end) >= at) ++end;
            std::reverse(order_.begin() + static_cast<std::ptrdiff_t>(u),
                         order_.begin() + static_cast<std::ptrdiff_t>(end));
            u = end;
        }
    }
    written_chars_.resize(n);
    std::size_t out = 0;
    for (std::size_t u = 0; u < units; ++u) {
        const std::size_t from = units_[order_[u]];
        const std::size_t to = order_[u] + 1 < units ? units_[order_[u] + 1] : n;
        for (std::size_t i = from; i < to; ++i) {
            FriBidiChar c = chars[i];
            FriBidiChar mirrored;
            // Only neutrals have mirrored forms.
            if (bidi_levels_[i] % 2 == 1 && bidi_types_[i] == FRIBIDI_TYPE_ON &&
                fribidi_get_mirror_char(c, &mirrored))
                c = mirrored;
            written_chars_[out++] = static_cast<char32_t>(c);
        }
    }
    line.swap(written_chars_);
}

void PdfTextLayout::find_columns() {
    // Two columns: lines wholly on each side of the middle of what the page's text spans, at
    // least a few on each side, so that a one-column page with a line or two set to the right
    // (a page number, a date) counts as none.
    constexpr int kColumnLines = 3;
    columns_ = false;
    double left = 0, right = 0;
    bool any = false;
    for (const Line& l : lines_) {
        if (l.rotation != 0) continue;
        left = any ? std::min(left, l.x_min) : l.x_min;
        right = any ? std::max(right, l.x_max) : l.x_max;
        any = true;
    }
    if (!any) return;
    middle_ = (left + right) / 2;
    int on_left = 0, on_right = 0;
    for (const Line& l : lines_) {
        if (l.rotation != 0) continue;
        on_left += l.x_max <= middle_;
        on_right += l.x_min >= middle_;
    }
    columns_ = on_left >= kColumnLines && on_right >= kColumnLines;
}

std::size_t PdfTextLayout::mark_line(const PdfMark& mark) const {
    const bool by_column = columns_ && !std::isnan(mark.left);
    const bool right_column = mark.left >= middle_;
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        const Line& l = lines_[k];
        if ((l.y_min + l.y_max) / 2 <= mark.top) continue;
        // A line of the other column: wholly on the other side of the middle.
        if (by_column && l.rotation == 0 &&
            (right_column ? l.x_max <= middle_ : l.x_min >= middle_))
            continue;
        return k;
    }
    return lines_.size();
}

bool PdfTextLayout::names(std::size_t line, std::string_view title) const {
    // The title's letters and digits, lower-cased, among those of the line and the two after it
    // (a heading may stand after its number or a label line).
    constexpr std::size_t kLines = 3;
    auto key_of = [](std::string_view s, std::string& key) {
        for (std::size_t i = 0; i < s.size();) {
            const char32_t c = next_char(s, i);
            if (is_alphanumeric(c)) key += lower_char(c);
        }
    };
    std::string wanted, found;
    key_of(title, wanted);
    if (wanted.empty() || line >= lines_.size()) return false;
    const std::size_t begin = line == 0 ? 0 : lines_[line - 1].end;
    const std::size_t end = lines_[std::min(line + kLines, lines_.size()) - 1].end;
    key_of(std::string_view(text_).substr(begin, end - begin), found);
    return found.find(wanted) != std::string::npos;
}

void PdfTextLayout::to_written_order_of_page() {
    if (!may_hold_right_to_left(text_)) return;
    // The page's direction: more letters written from left to right than from right to left (or
    // as many), as the PDF library decides it for its own output.
    long balance = 0;
    for (std::size_t i = 0; i < text_.size();) {
        const Direction d = direction_of(next_char(text_, i));
        balance += d == Direction::left ? 1 : d == Direction::right ? -1 : 0;
    }
    const bool left_to_right_page = balance >= 0;
    std::size_t begin = 0, next_join = 0;
    std::string written;
    for (const Line& l : lines_) {
        const std::string_view text = std::string_view(text_).substr(begin, l.end - begin);
        if (may_hold_right_to_left(text)) {
            line_chars_.clear();
            line_joined_.clear();
            for (std::size_t i = 0; i < text.size();) {
                bool joined = false;
                if (next_join < joins_.size()) {
                    while (next_join < joins_.size() && joins_[next_join] < begin + i) ++next_join;
                    joined = next_join < joins_.size() && joins_[next_join] == begin + i;
                }
                line_joined_.push_back(joined);
                line_chars_ += next_char(text, i);
            }
            to_written_order(line_chars_, left_to_right_page);
            written.clear();
            for (char32_t c : line_chars_) append_utf8(written, c);
            // The same characters in another order: the line keeps its length.
            if (written.size() == text.size()) text_.replace(begin, text.size(), written);
        }
        begin = l.end;
    }
}

std::string PdfTextLayout::page_text(const std::vector<PdfWord>& words) {
    std::string out;
    append_page(words, out);
    return out;
}

void PdfTextLayout::append_page(std::span<const PdfWord> words, std::string& out,
                                std::span<const PdfMark> marks) {
    // The lines' texts go one after another into text_, each line naming where its own ends.
    lines_.clear();
    text_.clear();
    joins_.clear();
    const PdfWord* previous = nullptr;
    const PdfWord* letter = nullptr;  // the line's last word of more than marks
    for (const PdfWord& w : words) {
        if (w.text.empty()) continue;
        // The text layer gives a mark set over a letter as a word of its own, without width.
        // It belongs to the letter: no space goes before it, and the gap after it is the
        // letter's.
        const bool marks = marks_only(w);
        if (previous && same_line(*previous, w)) {
            Line& l = lines_.back();
            if (!marks && space_between(letter && marks_only(*previous) ? *letter : *previous, w))
                text_ += ' ';
            for (std::uint32_t j : w.joined) joins_.push_back(text_.size() + j);
            text_ += w.text;
            l.x_min = std::min(l.x_min, w.x_min);
            l.y_min = std::min(l.y_min, w.y_min);
            l.x_max = std::max(l.x_max, w.x_max);
            l.y_max = std::max(l.y_max, w.y_max);
        } else {
            for (std::uint32_t j : w.joined) joins_.push_back(text_.size() + j);
            text_ += w.text;
            lines_.push_back(Line{0, w.x_min, w.y_min, w.x_max, w.y_max, w.rotation});
        }
        lines_.back().end = text_.size();
        if (!marks || !previous || !same_line(*previous, w)) letter = &w;
        previous = &w;
    }
    to_written_order_of_page();
    find_columns();
    // Each mark's line, in the order of the lines and then of the marks.
    placed_.clear();
    for (std::size_t m = 0; m < marks.size(); ++m) {
        const std::size_t k = mark_line(marks[m]);
        if (!marks[m].doubtful || names(k, marks[m].title)) placed_.emplace_back(k, m);
    }
    std::stable_sort(placed_.begin(), placed_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t next_mark = 0;
    auto write_marks_before = [&](std::size_t line) {
        for (; next_mark < placed_.size() && placed_[next_mark].first <= line; ++next_mark) {
            out += kPdfChapterMark;
            out += marks[placed_[next_mark].second].title;
            out += '\n';
        }
    };
    if (lines_.empty()) {
        write_marks_before(0);
        return;
    }

    // The usual distance from one baseline to the next, from the lines that follow one another
    // down the page.
    pitches_.clear();
    for (std::size_t k = 1; k < lines_.size(); ++k) {
        const Line& a = lines_[k - 1];
        const Line& b = lines_[k];
        double pitch = b.y_max - a.y_max;
        if (a.rotation == 0 && b.rotation == 0 && pitch > 0 && pitch < 4 * (a.y_max - a.y_min))
            pitches_.push_back(pitch);
    }
    double usual = 0;
    if (pitches_.size() >= 2) {
        auto middle = pitches_.begin() + static_cast<std::ptrdiff_t>(pitches_.size() / 2);
        std::nth_element(pitches_.begin(), middle, pitches_.end());
        usual = *middle;
    }
    auto gap_before = [&](std::size_t k) {
        const Line& a = lines_[k - 1];
        const Line& b = lines_[k];
        if (a.rotation != 0 || b.rotation != 0 || b.y_max <= a.y_max) return false;
        if (usual > 0) return b.y_max - a.y_max > 1.6 * usual;
        return b.y_min - a.y_max > a.y_max - a.y_min;
    };

    bool head_set_off = lines_.size() > 1 && gap_before(1);
    if (any_text_ && (last_line_set_off_ || head_set_off)) out += '\n';
    std::size_t begin = 0;
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        if (next_mark < placed_.size()) write_marks_before(k);
        if (k > 0 && gap_before(k)) out += '\n';
        out.append(text_, begin, lines_[k].end - begin);
        out += '\n';
        begin = lines_[k].end;
    }
    write_marks_before(lines_.size());
    last_line_set_off_ = lines_.size() > 1 && gap_before(lines_.size() - 1);
    any_text_ = true;
}

}  // namespace quenlo
