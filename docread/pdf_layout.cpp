// The line layout of PDF pages, kept apart from the rest of the PDF reader so that the helper
// program links only this and the UTF-8 helpers.
#include <algorithm>

#include "docread/pdf.h"

namespace quenlo {

namespace {

struct Line {
    std::string text;
    double x_min, y_min, x_max, y_max;
    int rotation;
    double height() const { return y_max - y_min; }
};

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

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

}  // namespace

std::string PdfTextLayout::page_text(const std::vector<PdfWord>& words) {
    std::vector<Line> lines;
    const PdfWord* previous = nullptr;
    for (const PdfWord& w : words) {
        if (w.text.empty()) continue;
        if (previous && same_line(*previous, w)) {
            Line& l = lines.back();
            if (previous->space_after) l.text += ' ';
            l.text += w.text;
            l.x_min = std::min(l.x_min, w.x_min);
            l.y_min = std::min(l.y_min, w.y_min);
            l.x_max = std::max(l.x_max, w.x_max);
            l.y_max = std::max(l.y_max, w.y_max);
        } else {
            lines.push_back(Line{w.text, w.x_min, w.y_min, w.x_max, w.y_max, w.rotation});
        }
        previous = &w;
    }
    if (lines.empty()) return {};

    // The usual distance from one baseline to the next, from the lines that follow one another
    // down the page.
    std::vector<double> pitches;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const Line& a = lines[k - 1];
        const Line& b = lines[k];
        double pitch = b.y_max - a.y_max;
        if (a.rotation == 0 && b.rotation == 0 && pitch > 0 && pitch < 4 * a.height())
            pitches.push_back(pitch);
    }
    const double usual = pitches.size() >= 2 ? median(pitches) : 0;
    auto gap_before = [&](std::size_t k) {
        const Line& a = lines[k - 1];
        const Line& b = lines[k];
        if (a.rotation != 0 || b.rotation != 0 || b.y_max <= a.y_max) return false;
        if (usual > 0) return b.y_max - a.y_max > 1.6 * usual;
        return b.y_min - a.y_max > a.height();
    };

    std::string out;
    bool head_set_off = lines.size() > 1 && gap_before(1);
    if (any_text_ && (last_line_set_off_ || head_set_off)) out += '\n';
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0 && gap_before(k)) out += '\n';
        out += lines[k].text;
        out += '\n';
    }
    last_line_set_off_ = lines.size() > 1 && gap_before(lines.size() - 1);
    any_text_ = true;
    return out;
}

}  // namespace quenlo
