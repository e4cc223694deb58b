// quenlo-pdftext FILE: writes the text layer of a PDF file to standard output, page after page,
// one line per line of the page's layout and a blank line between paragraphs; exit status 0.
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
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>

#include <cstdint>
#include <cstdio>
#include <exception>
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

void quiet(ErrorCategory, Goffset, const char*) {}

bool write_all(std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

int failed(std::string_view reason) {
    write_all(reason);
    std::fflush(stdout);
    return quenlo::kPdfHelperFailed;
}

// A word's characters as UTF-8. NUL characters are left out; surrogates and values past U+10FFFF
// (a broken ToUnicode map can give them) become U+FFFD.
void append_word(std::string& out, const TextWord& word) {
    for (int i = 0, n = word.getLength(); i < n; ++i) {
        Unicode c = *word.getChar(i);
        if (c == 0) continue;
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        quenlo::append_utf8(out, static_cast<char32_t>(c));
    }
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

    quenlo::PdfTextLayout layout;
    // Kept from page to page, so the words' strings and the page's text are allocated once.
    std::vector<quenlo::PdfWord> words;
    std::string text;
    const int pages = doc.getNumPages();
    for (int number = 1; number <= pages; ++number) {
        // Reading order (neither physical layout nor raw content order), at 72 dpi so that
        // positions are in points with y growing downwards.
        TextOutputDev device(nullptr, false, 0, false, false);
        if (!device.isOk()) return kAbnormalExit;
        doc.displayPageSlice(&device, number, 72, 72, 0, false, false, false, -1, -1, -1, -1);
        const std::unique_ptr<TextWordList> list = device.makeWordList();
        const int n = list ? list->getLength() : 0;
        if (words.size() < static_cast<std::size_t>(n)) words.resize(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const TextWord& tw = *list->get(k);
            quenlo::PdfWord& w = words[static_cast<std::size_t>(k)];
            w.text.clear();
            append_word(w.text, tw);
            tw.getBBox(&w.x_min, &w.y_min, &w.x_max, &w.y_max);
            w.rotation = tw.getRotation();
            w.space_after = tw.hasSpaceAfter();
        }
        text.clear();
        layout.append_page(std::span(words.data(), static_cast<std::size_t>(n)), text);
        if (!write_all(text)) return kAbnormalExit;
    }
    return std::fflush(stdout) == 0 ? 0 : kAbnormalExit;
}

}  // namespace

int main(int argc, char** argv) {
    // A crash leaves no core file behind, and a runaway allocation fails here first.
    quenlo::platform::disable_core_dumps();
    quenlo::platform::limit_address_space(kAddressSpaceBytes);
    if (argc != 2) return failed("usage: quenlo-pdftext FILE");
    try {
        return run(argv[1]);
    } catch (...) {
        return kAbnormalExit;
    }
}
