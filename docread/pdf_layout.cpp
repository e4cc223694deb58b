// The line layout of PDF pages, kept apart from the rest of the PDF reader so that the helper
// program links only this and the UTF-8 helpers.
#include <algorithm>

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

}  // namespace

std::string PdfTextLayout::page_text(const std::vector<PdfWord>& words) {
    std::string out;
    append_page(words, out);
    return out;
}

void PdfTextLayout::append_page(std::span<const PdfWord> words, std::string& out) {
    // The lines' texts go one after another into text_, each line naming where its own ends.
    lines_.clear();
    text_.clear();
    const PdfWord* previous = nullptr;
    for (const PdfWord& w : words) {
        if (w.text.empty()) continue;
        if (previous && same_line(*previous, w)) {
            Line& l = lines_.back();
            if (space_between(*previous, w)) text_ += ' ';
            text_ += w.text;
            l.x_min = std::min(l.x_min, w.x_min);
            l.y_min = std::min(l.y_min, w.y_min);
            l.x_max = std::max(l.x_max, w.x_max);
            l.y_max = std::max(l.y_max, w.y_max);
        } else {
            text_ += w.text;
            lines_.push_back(Line{0, w.x_min, w.y_min, w.x_max, w.y_max, w.rotation});
        }
        lines_.back().end = text_.size();
        previous = &w;
    }
    if (lines_.empty()) return;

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
        if (k > 0 && gap_before(k)) out += '\n';
        out.append(text_, begin, lines_[k].end - begin);
        out += '\n';
        begin = lines_[k].end;
    }
    last_line_set_off_ = lines_.size() > 1 && gap_before(lines_.size() - 1);
    any_text_ = true;
}

}  // namespace quenlo
