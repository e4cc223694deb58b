// quenlo-pdfpage FILE: writes one line per page of a PDF, "width height" in points as the page is
// shown (its rotation applied); exit status 0.
// quenlo-pdfpage FILE INDEX WIDTH HEIGHT: writes page INDEX (from 0) rendered in 8-bit gray on
// white at exactly WIDTH × HEIGHT pixels, rows top to bottom without gaps.
// An ordinary failure (not a PDF, locked, no such page) writes its reason and exits with
// kPdfPageHelperFailed; a crash or running out of memory ends the process abnormally, which the
// caller reports.
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ocr/pdf_pages.h"
#include "platform/system/threads.h"

namespace {

// Answers one question about a PDF per run: the sizes of its pages, or the pixels of one page.
// Both modes build their whole answer in memory and then write it to standard output, where a
// failure's reason goes as well, so the exit status decides how the output is to be read. The
// limits in main are set before poppler opens the file, and an exception that leaves run ends as
// kAbnormalExit.
constexpr std::uint64_t kAddressSpaceBytes = std::uint64_t{4} << 30;
// Kept apart from kPdfPageHelperFailed because no reason is written with it: short writes, an
// invalid image and exceptions end here.
constexpr int kAbnormalExit = 3;
// Bounds both sides so that they fit an int and their product, at most 10^10, fits a 64-bit size.
constexpr std::uint32_t kLargestSide = 100000;

void quiet(const std::string&, void*) {}

int failed(std::string_view reason) {
    std::fwrite(reason.data(), 1, reason.size(), stdout);
    std::fflush(stdout);
    return quenlo::platform::kPdfPageHelperFailed;
}

// True only when the whole text is a number that fits 32 bits; "", "-1" and "12x" fail.
bool number(const char* text, std::uint32_t& out) {
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// Turned by 90 or 270 degrees: the media box is given unrotated, so both modes swap its sides
// then.
bool quarter_turned(poppler::page& page) {
    auto o = page.orientation();
    return o == poppler::page::landscape || o == poppler::page::seascape;
}

int run(int argc, char** argv) {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[1]));
    if (!doc) return failed("the file is damaged or is not a PDF");
    if (doc->is_locked()) return failed("it is locked with a password");
    const int pages = doc->pages();

    if (argc == 2) {
        std::string out;
        for (int i = 0; i < pages; ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            double w = 0, h = 0;
            // A page that cannot be created still gets a line, "0 0", so that line i stays page i.
            if (page) {
                poppler::rectf r = page->page_rect(poppler::media_box);
                w = r.width();
                h = r.height();
                if (quarter_turned(*page)) std::swap(w, h);
            }
            char line[64];
            int n = std::snprintf(line, sizeof line, "%.9g %.9g\n", w, h);
            out.append(line, static_cast<std::size_t>(n));
        }
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return kAbnormalExit;
        return std::fflush(stdout) == 0 ? 0 : kAbnormalExit;
    }

    std::uint32_t index = 0, width = 0, height = 0;
    if (!number(argv[2], index) || !number(argv[3], width) || !number(argv[4], height) ||
        width > kLargestSide || height > kLargestSide)
        return failed("usage: quenlo-pdfpage FILE [INDEX WIDTH HEIGHT]");
    if (index >= static_cast<std::uint32_t>(pages)) return failed("the PDF has no such page");
    // Widened before multiplying, or the product would wrap at 32 bits. The buffer starts white,
    // so a page that cannot be created comes out blank.
    std::vector<unsigned char> out(std::size_t{width} * height, 255);
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(index)));
    if (page && width > 0 && height > 0) {
        poppler::rectf r = page->page_rect(poppler::media_box);
        double pw = r.width(), ph = r.height();
        if (quarter_turned(*page)) std::swap(pw, ph);
        poppler::page_renderer renderer;
        renderer.set_render_hints(poppler::page_renderer::antialiasing |
                                  poppler::page_renderer::text_antialiasing);
        renderer.set_image_format(poppler::image::format_gray8);
        renderer.set_paper_color(0xffffffff);
        // Poppler takes pixels per inch: 612 points across 1224 pixels is 72 * 1224 / 612 = 144.
        // Each axis has its own scale, so the page fills the exact size even when the proportions
        // differ.
        const double xres = pw > 0 ? 72.0 * width / pw : 72.0;
        const double yres = ph > 0 ? 72.0 * height / ph : 72.0;
        poppler::image img = renderer.render_page(
            page.get(), xres, yres, 0, 0, static_cast<int>(width), static_cast<int>(height));
        if (!img.is_valid()) return kAbnormalExit;
        const int rows = std::min<int>(img.height(), static_cast<int>(height));
        const int cols = std::min<int>(img.width(), static_cast<int>(width));
        const char* data = img.const_data();
        // Copied row by row since the image may pad its rows and the output has no gaps; the
        // smaller sides keep the copy inside both buffers.
        for (int y = 0; y < rows; ++y)
            std::memcpy(out.data() + std::size_t(y) * width,
                        data + std::size_t(y) * img.bytes_per_row(),
                        static_cast<std::size_t>(cols));
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return kAbnormalExit;
    // Buffered bytes may fail to go out only at the flush, so its result counts too.
    return std::fflush(stdout) == 0 ? 0 : kAbnormalExit;
}

}  // namespace

int main(int argc, char** argv) {
    quenlo::platform::disable_core_dumps();
    quenlo::platform::limit_address_space(kAddressSpaceBytes);
    if (argc != 2 && argc != 5) return failed("usage: quenlo-pdfpage FILE [INDEX WIDTH HEIGHT]");
    try {
        return run(argc, argv);
    } catch (...) {
        return kAbnormalExit;
    }
}
