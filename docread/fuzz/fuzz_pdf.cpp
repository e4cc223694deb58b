// The reading of the PDF helper's output, and the layout of the words it is made from. The first
// byte picks the part: even, the rest is the helper's output (marks, pages, lines); odd, it is a
// page of words with the outline's marks, laid out into lines.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz/check.h"
#include "base/utf.h"
#include "docread/pdf.h"

namespace {

using namespace quenlo;
using quenlo::fuzz::require;

void helper_output(std::string_view input) {
    const bool utf8 = valid_utf8(input);
    PdfText parsed = parse_pdf_output(std::string(input));
    require(parsed.text.find(kPdfPageEnd) == std::string::npos &&
                parsed.text.find(kPdfChapterMark) == std::string::npos,
            "the marks leave the text");
    require(!parsed.page_ends.empty() && parsed.page_ends.back() == parsed.text.size(),
            "the last page ends with the text");
    for (std::size_t k = 1; k < parsed.page_ends.size(); ++k)
        require(parsed.page_ends[k - 1] <= parsed.page_ends[k], "pages end in order");
    for (std::size_t k = 0; k < parsed.chapters.size(); ++k) {
        require(parsed.chapters[k].begin <= parsed.text.size(), "a chapter begins in the text");
        require(k == 0 || parsed.chapters[k - 1].begin <= parsed.chapters[k].begin,
                "chapters come in the order of the text");
        require(parsed.chapters[k].title.find('\n') == std::string::npos, "a title is one line");
    }
    std::size_t from = 0;
    for (std::size_t end : parsed.page_ends) {
        (void)is_listing_page(std::string_view(parsed.text).substr(from, end - from));
        from = end;
    }
    const std::string joined = rejoin_pdf_lines(parsed.text);
    if (utf8) require(valid_utf8(joined), "the rejoined lines are UTF-8");
}

// Reads little-endian fields off the front of the input; zeros once it is used up.
struct Bytes {
    std::string_view rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    // A coordinate of a page, in tenths of a point: -100 to 6453.5.
    double coordinate() { return (byte() | (byte() << 8)) / 10.0 - 100; }
    std::string_view text(std::size_t n) {
        n = std::min(n, rest.size());
        std::string_view t = rest.substr(0, n);
        rest.remove_prefix(n);
        return t;
    }
};

void layout(std::string_view input) {
    Bytes in{input};
    std::vector<PdfWord> words;
    std::vector<std::string> titles;
    std::vector<PdfMark> marks;
    bool utf8 = true;
    while (!in.rest.empty()) {
        const std::uint8_t head = in.byte();
        if (head % 8 == 0) {
            PdfMark mark;
            mark.top = in.coordinate();
            titles.emplace_back(in.text(in.byte() % 16));
            utf8 = utf8 && valid_utf8(titles.back());
            marks.push_back(mark);
            continue;
        }
        PdfWord w;
        w.rotation = head % 4;
        w.space_after = head & 4;
        w.x_min = in.coordinate();
        w.y_min = in.coordinate();
        w.x_max = w.x_min + in.byte();
        w.y_max = w.y_min + in.byte() % 64;
        w.text = std::string(in.text(1 + in.byte() % 24));
        utf8 = utf8 && valid_utf8(w.text);
        words.push_back(std::move(w));
    }
    for (std::size_t k = 0; k < marks.size(); ++k) marks[k].title = titles[k];
    // The layout takes its marks in the order of their tops.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const PdfMark& a, const PdfMark& b) { return a.top < b.top; });
    PdfTextLayout pages;
    std::string out;
    pages.append_page(words, out, marks);
    pages.append_page(words, out);
    if (utf8) require(valid_utf8(out), "the laid-out lines are UTF-8");
    require(out.empty() || out.back() == '\n', "every line ends in a line feed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        helper_output(input);
    else
        layout(input);
    return 0;
}
