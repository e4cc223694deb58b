/*
 * Makes text pictures and scanned PDFs for recognition tests, reads a picture's pixels back, and
 * scores recognised text against the text that was drawn. Pictures go through ImageMagick in a
 * child process, so a failed run comes back as an error; the PDF is drawn in this process with
 * cairo and reports nothing. The functions share no state and meet only through the files and
 * texts a caller passes on.
 */
#include "apps/studio/src/documents/tests/ocr_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/utf.h"
#include "platform/system/process.h"

namespace quenlo::testing_fixtures {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the arguments without the program's name and returns what the program wrote to its output,
// which `picture_rgba` parses and `render_text_picture` ignores. A run that did not end by exiting
// fails whatever its exit code says.
Result<std::string> convert(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/convert");
    ASSIGN_OR_RETURN(auto run, platform::run_captured(args, std::size_t{1} << 30,
                                                      {.no_input = true, .time_limit = 60s}));
    if (run.end != platform::CapturedRun::End::exited || run.exit_code != 0)
        return fail("convert failed: " + run.err);
    return std::move(run.out);
}

// A space is written only when the next visible character arrives, so "a \n b" gives "a b". Works
// on code points, so that a two-byte Cyrillic letter counts as one character in the error rate.
std::u32string collapsed(std::string_view text) {
    std::u32string out;
    bool space = false;
    for (char32_t c : to_u32(trim(text))) {
        if (is_whitespace(c)) {
            space = true;
            continue;
        }
        if (space) out += U' ';
        space = false;
        out += c;
    }
    return out;
}

}  // namespace

Status render_text_picture(const fs::path& path, const std::string& text, int point_size,
                           bool transparent) {
    const std::string back = transparent ? "none" : "white";
    std::vector<std::string> args{"-background",
                                  back,
                                  "-fill",
                                  "black",
                                  "-font",
                                  "DejaVu-Sans",
                                  "-pointsize",
                                  std::to_string(point_size),
                                  "label:" + text,
                                  "-bordercolor",
                                  back,
                                  "-border",
                                  "40",
                                  "-depth",
                                  "8"};
    // An empty text: a blank page.
    if (text.empty()) args = {"-size", "400x200", "xc:white", "-depth", "8"};
    if (!transparent) args.insert(args.end(), {"-alpha", "off"});
    // A 24-bit Windows 3 bitmap: leptonica refuses the bit-field bitmaps ImageMagick writes for
    // gray pictures.
    if (path.extension() == ".bmp") {
        args.insert(args.end(), {"-type", "truecolor", "BMP3:" + path.string()});
    } else {
        args.push_back(path.string());
    }
    RETURN_IF_ERROR(convert(std::move(args)));
    return {};
}

Result<RgbaPixels> picture_rgba(const fs::path& path) {
    ASSIGN_OR_RETURN(auto size, convert({path.string(), "-format", "%w %h", "info:"}));
    RgbaPixels px;
    std::istringstream(size) >> px.width >> px.height;
    ASSIGN_OR_RETURN(auto bytes, convert({path.string(), "-depth", "8", "rgba:-"}));
    px.bytes.assign(bytes.begin(), bytes.end());
    // Four bytes a pixel: a 2 × 2 picture must give 16. Sides that could not be parsed stay 0 and
    // fail here too, as the pixels then outnumber them.
    if (px.bytes.size() != std::size_t{px.width} * px.height * 4) return fail("wrong RGBA size");
    return px;
}

void write_scanned_pdf(const fs::path& path, const std::vector<std::string>& pages) {
    constexpr double kWidth = 595, kHeight = 842;  // A4 in points
    constexpr int kScale = 2;
    cairo_surface_t* pdf = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
    cairo_t* cr = cairo_create(pdf);
    for (const std::string& page : pages) {
        cairo_surface_t* img =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth) * kScale,
                                       static_cast<int>(kHeight) * kScale);
        cairo_t* ic = cairo_create(img);
        cairo_set_source_rgb(ic, 1, 1, 1);
        cairo_paint(ic);
        cairo_set_source_rgb(ic, 0, 0, 0);
        cairo_select_font_face(ic, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(ic, 32);
        double y = 160;
        std::istringstream lines(page);
        // Baselines lie 48 pixels apart from 160 down, so 32 lines fit in the 1684 pixels of
        // height; nothing wraps or moves on to a new page.
        for (std::string line; std::getline(lines, line); y += 48) {
            cairo_move_to(ic, 120, y);
            cairo_show_text(ic, line.c_str());
        }
        cairo_destroy(ic);
        cairo_surface_flush(img);
        cairo_save(cr);
        // Two pixels to a point: the 1190 pixels of width shrink to the page's 595 points.
        cairo_scale(cr, 1.0 / kScale, 1.0 / kScale);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        // Gives up only this function's reference; cairo counts references and keeps the surface
        // while it still needs it.
        cairo_surface_destroy(img);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Completes the file, so a test can open it as soon as this function returns.
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
}

double char_error_rate(std::string_view expected, std::string_view got) {
    const std::u32string a = collapsed(expected), b = collapsed(got);
    // One row of the edit distance table: after round i, row[j] is the distance between the first
    // i characters of `a` and the first j of `b`.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Kept before it is overwritten: it is the diagonal neighbour of the next column.
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    // "cat" read as "cart" gives 1/3. The rate can pass 1 when much more was read than expected;
    // with nothing expected, any text counts as 1.
    return a.empty() ? (b.empty() ? 0.0 : 1.0) : static_cast<double>(row[b.size()]) / a.size();
}

}  // namespace quenlo::testing_fixtures
