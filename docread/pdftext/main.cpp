// quenlo-pdftext FILE: writes the text layer of a PDF file to standard output, page after page,
// one line per line of the page's layout and a blank line between paragraphs, each page ended by
// a form feed, and the chapters of the document's outline marked where they begin (the output
// format is told by PdfTextLayout in docread/pdf.h); exit status 0.
// A file the PDF library cannot open exits with kPdfHelperDamaged, a document without pages with
// kPdfHelperNoPages, and another ordinary failure (locked with a password) writes its reason and
// exits with kPdfHelperFailed. Anything else (a crash, an exception, running out of memory) ends
// the process abnormally; the reader that started it reports that.
//
// The PDF library runs here, in a process of its own, so that its faults never reach the program.
// The words come from poppler's own text layer (TextOutputDev), the one pdftotext uses: the same
// words, in the same reading order, that poppler-cpp's page::text_list gives, without the
// per-word conversions through UTF-16 that made text_list half again as slow as pdftotext.
#include <Error.h>
#include <ErrorCodes.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <Link.h>
#include <Outline.h>
#include <PDFDoc.h>
#include <Page.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docread/pdf.h"
#include "base/utf.h"
#include "platform/system/threads.h"

namespace {

// The most memory the PDF library may take: far beyond what the text of a 50 MiB file needs,
// well short of what would press the rest of the computer.
constexpr std::uint64_t kAddressSpaceBytes = std::uint64_t{4} << 30;
constexpr int kAbnormalExit = 3;
// Free memory the heap keeps rather than hands back to the system.
constexpr int kKeptHeapBytes = 64 << 20;

void quiet(ErrorCategory, Goffset, const char*) {}

bool write_all(std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

int failed(std::string_view reason) {
    write_all(reason);
    std::fflush(stdout);
    return quenlo::kPdfHelperFailed;
}

bool right_to_left_letter(Unicode c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF);
}

// The text device, noting where each glyph of a right-to-left letter starts. The text layer
// gives the characters of one glyph (a lam-alef ligature, whether its ToUnicode entry names both
// letters or its presentation form, which the layer takes apart) one after another, each with a
// share of the glyph's width, as if they were glyphs of their own; a character that starts no
// glyph belongs to the one before, and stays with it when its line is put in written order.
class GlyphNotingDevice : public TextOutputDev {
  public:
    // Where glyphs start: x and baseline of each, in `starts`, which the device empties and
    // which is kept from page to page, so that it is allocated once.
    explicit GlyphNotingDevice(std::vector<std::pair<double, double>>& starts)
        : TextOutputDev(nullptr, false, 0, false, false), starts_(starts) {
        starts_.clear();
    }

    void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x,
                  double origin_y, CharCode c, int bytes, const Unicode* u, int length) override {
        if (length > 0 && right_to_left_letter(u[0])) {
            double at_x = 0, at_y = 0;
            state->transform(x, y, &at_x, &at_y);
            starts_.emplace_back(at_x, at_y);
            sorted_ = false;
        }
        TextOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, c, bytes, u, length);
    }

    // Whether character i of the word (a right-to-left letter after another) starts a glyph of
    // its own, as every character of a page without notes does.
    bool starts_glyph(const TextWord& word, int i) {
        // Points: along the line, well inside a glyph's share; across it, the baselines the
        // text layer keeps in one word.
        constexpr double kNear = 0.25, kNearBaseline = 0.6;
        if (starts_.empty() || word.getRotation() != 0) return true;
        if (!sorted_) {
            std::sort(starts_.begin(), starts_.end());
            sorted_ = true;
        }
        const double x = word.getEdge(i), y = word.getBaseline();
        for (auto at = std::lower_bound(starts_.begin(), starts_.end(),
                                        std::pair(x - kNear, -std::numeric_limits<double>::max()));
             at != starts_.end() && at->first <= x + kNear; ++at)
            if (std::abs(at->second - y) <= kNearBaseline) return true;
        return false;
    }

  private:
    std::vector<std::pair<double, double>>& starts_;
    bool sorted_ = true;
};

// A word's characters as UTF-8, noting in `joined` where each character begins that belongs to
// the glyph of the one before. Control characters are left out (the output's own marks are such);
// surrogates and values past U+10FFFF (a broken ToUnicode map can give them) become U+FFFD.
void append_word(std::string& out, std::vector<std::uint32_t>& joined, const TextWord& word,
                 GlyphNotingDevice& device) {
    for (int i = 0, n = word.getLength(); i < n; ++i) {
        Unicode c = *word.getChar(i);
        if (i > 0 && right_to_left_letter(c) && right_to_left_letter(*word.getChar(i - 1)) &&
            !device.starts_glyph(word, i))
            joined.push_back(static_cast<std::uint32_t>(out.size()));
        if (c < 0x20 || c == 0x7F) continue;
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        quenlo::append_utf8(out, static_cast<char32_t>(c));
    }
}

// An outline entry's title on one line: control characters become spaces.
std::string outline_title(const OutlineItem& item) {
    std::string out;
    const Unicode* title = item.getTitle();
    for (int i = 0, n = title ? item.getTitleLength() : 0; i < n; ++i) {
        Unicode c = title[i];
        if (c < 0x20 || c == 0x7F) c = ' ';
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        quenlo::append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Where one chapter of the outline begins: its page (from 1) and the top and left of what its
// destination shows, in the page's text coordinates (top -infinity: the page's top; left NaN:
// not told). A doubtful chapter's page is out of the outline's order.
struct OutlineChapter {
    int page;
    double top;
    double left;
    std::string title;
    bool doubtful = false;
};

// Marks the chapters whose pages break the outline's order: those outside one longest run of
// entries whose pages never go back. An entry that points to the wrong page (an index entry
// pointing into the preface) is such a one.
void mark_doubtful(std::vector<OutlineChapter>& chapters) {
    // tails[k]: the entry ending the best run of k + 1 entries found so far; before[i]: the
    // entry before i in its run.
    std::vector<std::size_t> tails, before(chapters.size(), chapters.size());
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const auto at =
            std::upper_bound(tails.begin(), tails.end(), chapters[i].page,
                             [&](int page, std::size_t t) { return page < chapters[t].page; });
        if (at != tails.begin()) before[i] = *(at - 1);
        if (at == tails.end())
            tails.push_back(i);
        else
            *at = i;
    }
    for (OutlineChapter& c : chapters) c.doubtful = true;
    for (std::size_t i = tails.empty() ? chapters.size() : tails.back(); i < chapters.size();
         i = before[i])
        chapters[i].doubtful = false;
}

// The chapters of the outline: its top entries, or, where the outline is a single entry holding
// the others (the book's own title), the entries below it. Entries that lead nowhere in the
// document (a web address, a missing page) and entries without a title name no chapter.
std::vector<OutlineChapter> outline_chapters(PDFDoc& doc) {
    std::vector<OutlineChapter> out;
    Outline* outline = doc.getOutline();
    const std::vector<OutlineItem*>* items = outline ? outline->getItems() : nullptr;
    // A bound on the descent, should a damaged outline hold itself.
    for (int depth = 0; depth < 8 && items && items->size() == 1 && (*items)[0]->hasKids();
         ++depth) {
        (*items)[0]->open();
        items = (*items)[0]->getKids();
    }
    if (!items) return out;
    const int pages = doc.getNumPages();
    for (OutlineItem* item : *items) {
        const LinkAction* action = item->getAction();
        if (!action || action->getKind() != actionGoTo) continue;
        const auto* go_to = static_cast<const LinkGoTo*>(action);
        const LinkDest* dest = go_to->getDest();
        std::unique_ptr<LinkDest> named;
        if (!dest && go_to->getNamedDest()) {
            named = doc.findDest(go_to->getNamedDest());
            dest = named.get();
        }
        if (!dest || !dest->isOk()) continue;
        const int page = dest->isPageRef() ? doc.findPage(dest->getPageRef()) : dest->getPageNum();
        if (page < 1 || page > pages) continue;
        std::string title = outline_title(*item);
        if (title.find_first_not_of(' ') == std::string::npos) continue;
        double top = -std::numeric_limits<double>::infinity();
        double left = std::numeric_limits<double>::quiet_NaN();
        const LinkDestKind kind = dest->getKind();
        const bool has_top =
            ((kind == destXYZ || kind == destFitH || kind == destFitBH) && dest->getChangeTop()) ||
            kind == destFitR;
        const bool has_left = (kind == destXYZ && dest->getChangeLeft()) || kind == destFitR ||
                              kind == destFitV || kind == destFitBV;
        if (Page* p = doc.getPage(page); (has_top || has_left) && p) {
            // The coordinates the text device lays the page out in: 72 dpi, y growing downwards.
            GfxState state(72, 72, p->getCropBox(), p->getRotate(), true);
            double x = 0, y = 0;
            state.transform(has_left ? dest->getLeft() : 0, has_top ? dest->getTop() : 0, &x, &y);
            if (has_top) top = y;
            if (has_left) left = x;
        }
        out.push_back({page, top, left, std::move(title)});
    }
    mark_doubtful(out);
    // In the order of the pages, and down each page; the layout puts each page's marks in the
    // order of its lines.
    std::stable_sort(out.begin(), out.end(), [](const OutlineChapter& a, const OutlineChapter& b) {
        return a.page != b.page ? a.page < b.page : a.top < b.top;
    });
    return out;
}

int run(const char* path) {
    // The text leaves in large writes, so the reader at the pipe's other end is woken a few
    // times per book rather than once for every few kilobytes.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(quiet);
    PDFDoc doc(std::make_unique<GooString>(path), GooString(""), GooString(""));
    if (!doc.isOk()) {
        if (doc.getErrorCode() == errEncrypted) return failed("it is locked with a password");
        return quenlo::kPdfHelperDamaged;
    }
    // A file whose cross-reference table is broken is rebuilt by the library as far as it can;
    // when no page is left there is nothing to read, not a page of pictures.
    if (doc.getNumPages() <= 0) return quenlo::kPdfHelperNoPages;

    // An outline that cannot be read names no chapters; the text is read all the same.
    std::vector<OutlineChapter> chapters;
    try {
        chapters = outline_chapters(doc);
    } catch (const std::exception&) {
        chapters.clear();
    }
    auto next_chapter = chapters.begin();
    std::vector<quenlo::PdfMark> marks;

    quenlo::PdfTextLayout layout;
    // Kept from page to page, so the words' strings and the page's text are allocated once.
    std::vector<quenlo::PdfWord> words;
    std::string text;
    std::vector<std::pair<double, double>> glyph_starts;
    const int pages = doc.getNumPages();
    for (int number = 1; number <= pages; ++number) {
        marks.clear();
        for (; next_chapter != chapters.end() && next_chapter->page == number; ++next_chapter)
            marks.push_back({next_chapter->top, next_chapter->title, next_chapter->left,
                             next_chapter->doubtful});
        // Reading order (neither physical layout nor raw content order), at 72 dpi so that
        // positions are in points with y growing downwards.
        GlyphNotingDevice device(glyph_starts);
        if (!device.isOk()) return kAbnormalExit;
        doc.displayPageSlice(&device, number, 72, 72, 0, false, false, false, -1, -1, -1, -1);
        const std::unique_ptr<TextWordList> list = device.makeWordList();
        const int n = list ? list->getLength() : 0;
        if (words.size() < static_cast<std::size_t>(n)) words.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const TextWord& tw = *list->get(k);
            quenlo::PdfWord& w = words[static_cast<std::size_t>(k)];
            w.text.clear();
            w.joined.clear();
            append_word(w.text, w.joined, tw, device);
            tw.getBBox(&w.x_min, &w.y_min, &w.x_max, &w.y_max);
            w.rotation = tw.getRotation();
            w.space_after = tw.hasSpaceAfter();
        }
        text.clear();
        layout.append_page(std::span(words.data(), static_cast<std::size_t>(n)), text, marks);
        text += quenlo::kPdfPageEnd;
        if (!write_all(text)) return kAbnormalExit;
    }
    return std::fflush(stdout) == 0 ? 0 : kAbnormalExit;
}

}  // namespace

int main(int argc, char** argv) {
    // A crash leaves no core file behind, and a runaway allocation fails here first.
    quenlo::platform::disable_core_dumps();
    quenlo::platform::limit_address_space(kAddressSpaceBytes);
    // The PDF library frees a page's words when the page ends and takes as much again for the
    // next one; memory handed back to the system at each page end costs a page fault for each
    // page of it taken back, which made the heap's trimming a good part of the run.
    mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
    if (argc != 2) return failed("usage: quenlo-pdftext FILE");
    try {
        return run(argv[1]);
    } catch (...) {
        return kAbnormalExit;
    }
}
