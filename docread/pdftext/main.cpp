// quenlo-pdftext FILE: writes the text layer of a PDF file to standard output, page after page,
// one line per line of the page's layout and a blank line between paragraphs; exit status 0.
// An ordinary failure (not a PDF, locked with a password) writes its reason instead and exits
// with kPdfHelperFailed. Anything else (a crash, an exception, running out of memory) ends the
// process abnormally; the reader that started it reports that.
//
// The PDF library runs here, in a process of its own, so that its faults never reach the program.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docread/pdf.h"
#include "voice-engine/utf.h"

namespace {

// The most memory the PDF library may take: far beyond what the text of a 50 MiB file needs,
// well short of what would press the rest of the computer.
constexpr rlim_t kAddressSpaceBytes = rlim_t{4} << 30;
constexpr int kAbnormalExit = 3;

void quiet(const std::string&, void*) {}

bool write_all(std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

int failed(std::string_view reason) {
    write_all(reason);
    std::fflush(stdout);
    return quenlo::kPdfHelperFailed;
}

// poppler's UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
void append_utf16(std::string& out, const poppler::ustring& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        quenlo::append_utf8(out, c);
    }
}

int run(const char* path) {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return failed("the file is damaged or is not a PDF");
    if (doc->is_locked()) return failed("it is locked with a password");

    quenlo::PdfTextLayout layout;
    // Kept from page to page, so the words' strings and the page's text are allocated once.
    std::vector<quenlo::PdfWord> words;
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const std::vector<poppler::text_box> boxes = page->text_list();
        if (words.size() < boxes.size()) words.resize(boxes.size());
        std::size_t count = 0;
        for (const poppler::text_box& box : boxes) {
            quenlo::PdfWord& w = words[count++];
            w.text.clear();
            append_utf16(w.text, box.text());
            poppler::rectf r = box.bbox();
            w.x_min = r.left();
            w.y_min = r.top();
            w.x_max = r.right();
            w.y_max = r.bottom();
            w.rotation = box.rotation();
            w.space_after = box.has_space_after();
        }
        text.clear();
        layout.append_page(std::span(words.data(), count), text);
        if (!write_all(text)) return kAbnormalExit;
    }
    return std::fflush(stdout) == 0 ? 0 : kAbnormalExit;
}

}  // namespace

int main(int argc, char** argv) {
    // A crash leaves no core file behind, and a runaway allocation fails here first.
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    rlimit memory{kAddressSpaceBytes, kAddressSpaceBytes};
    setrlimit(RLIMIT_AS, &memory);
    if (argc != 2) return failed("usage: quenlo-pdftext FILE");
    try {
        return run(argv[1]);
    } catch (...) {
        return kAbnormalExit;
    }
}
