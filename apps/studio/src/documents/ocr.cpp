/*
 * Turns picture files, PDF pages and raw pixels into paragraphs of text. The three public OCR
 * functions differ only in how they come by their pixels; all end in ocr_bitmap, which checks the
 * sides, runs the recogniser, reduces each recognised line to its text and box edges, and has
 * join_ocr_lines rebuild paragraphs from that geometry. A picture is measured, then decoded, and
 * only then is a recogniser made; a PDF needs the recogniser first and uses the same one for its
 * pages.
 */
#include "apps/studio/src/documents/ocr.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/utf.h"
#include "platform/ocr/recognizer.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoLanguage =
    "Windows has no text recognition for your language. Add it in Settings > Time & language > "
    "Language (\"Optical character recognition\").";
constexpr const char* kCannotOpen = "Couldn't open that picture.";
constexpr const char* kCannotRead = "Couldn't read that picture.";
constexpr const char* kBadPdf = "Couldn't read this PDF.";
constexpr const char* kEmpty = "That picture is empty.";

// A recogniser in the user's language, or the missing-language message over what is missing.
Result<platform::Recognizer> create_ocr_engine() {
    ASSIGN_OR_RETURN(auto lang, platform::recognition_language(), kNoLanguage);
    ASSIGN_OR_RETURN(auto engine, platform::Recognizer::create(lang), kNoLanguage);
    return engine;
}

// Sides compared as signed 32-bit values, width first; a side equal to the maximum passes.
Status check_sides(std::uint32_t width, std::uint32_t height) {
    auto too_big = [](std::uint32_t side) {
        // This comparison has to come before the cast: 4294967295 would become -1 as a signed
        // value and pass for a small side.
        return side > static_cast<std::uint32_t>(INT32_MAX) ||
               static_cast<std::int32_t>(side) > kOcrMaxSide;
    };
    if (too_big(width) || too_big(height))
        return fail(
            fmt::format("That picture is too big to read ({} × {} pixels).", width, height));
    return {};
}

std::vector<OcrLine> to_ocr_lines(std::vector<platform::RecognizedLine> recognized) {
    std::vector<OcrLine> lines;
    for (auto& r : recognized) {
        // The edges start inverted so that the first word box replaces them. A line without words
        // keeps them, and its negative height then counts as 1 in join_ocr_lines.
        OcrLine line{std::move(r.text), FLT_MAX, -FLT_MAX, FLT_MAX};
        for (const auto& w : r.words) {
            line.top = std::fmin(line.top, w.y);
            line.bottom = std::fmax(line.bottom, w.y + w.height);
            line.left = std::fmin(line.left, w.x);
        }
        // Blank lines are dropped here so that they neither weigh in the median height nor stand
        // between two lines whose gap is measured.
        if (trim(line.text).empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

template <class Image>
Result<std::string> ocr_bitmap(platform::Recognizer& engine, const Image& image,
                               std::uint32_t width, std::uint32_t height) {
    RETURN_IF_ERROR(check_sides(width, height));
    ASSIGN_OR_RETURN(auto lines, engine.recognize(image));
    return join_ocr_lines(to_ocr_lines(std::move(lines)));
}

bool starts_lower(std::string_view text) {
    if (text.empty()) return false;
    std::size_t i = 0;
    // Decodes a whole code point, so an accented small letter such as "é" counts too.
    return u_isULowercase(static_cast<UChar32>(next_char(text, i)));
}

std::uint32_t cut_to_u32(float v) {
    // Written as a negation so that NaN also gives 0. Converting a float outside the target's
    // range is undefined, hence a guard at both ends; in between the fraction is cut, 2.9 to 2.
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return UINT32_MAX;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string join_ocr_lines(const std::vector<OcrLine>& lines) {
    if (lines.empty()) return {};
    std::vector<float> heights;
    heights.reserve(lines.size());
    for (const OcrLine& l : lines) {
        const float d = l.bottom - l.top;
        heights.push_back(d > 1.0f ? d : 1.0f);
    }
    std::sort(heights.begin(), heights.end());
    // For an even count this is the upper of the two middle heights: 10, 12, 20, 40 gives 20.
    // Breaks then need a gap above 15, a step back up of more than 40, or a shift above 60.
    const float m = heights[heights.size() / 2];
    const float paragraph_gap = 0.75f * m, back_up = -2.0f * m, moved = 3.0f * m;

    std::string out(trim(lines.front().text));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const OcrLine& p = lines[i - 1];
        const OcrLine& l = lines[i];
        const float gap = l.top - p.bottom;
        const float shift = std::fabs(l.left - p.left);
        std::string_view text = trim(l.text);
        // Tested before the hyphen, so a "-" at the end of a paragraph stays.
        if (gap > paragraph_gap || gap < back_up || shift > moved) {
            out += "\n\n";
        } else if (out.ends_with('-') && starts_lower(text)) {
            // "para-" and "graph" become "paragraph", while "Jean-" and "Paul" become "Jean-
            // Paul".
            out.pop_back();
        } else {
            out += ' ';
        }
        out += text;
    }
    return out;
}

std::pair<std::uint32_t, std::uint32_t> pdf_render_size(float width, float height, float max_side) {
    float longer = std::fmax(width, height);
    // Keeps the division below from meeting zero or NaN.
    if (!(longer >= 1.0f)) longer = 1.0f;
    // A page of 816 × 1056 is doubled to 1632 × 2112; one of 20000 × 5000 is halved to 10000 ×
    // 2500 under the default limit.
    const float scale = std::fmin(max_side / longer, 2.0f);
    return {cut_to_u32(width * scale), cut_to_u32(height * scale)};
}

Result<std::string> ocr_image_file(const fs::path& path) {
    auto size = platform::read_picture_size(path);
    auto fault = [](platform::PictureFailure& f) {
        return std::unexpected(std::move(f.cause).context(
            f.kind == platform::PictureFailure::cannot_open ? kCannotOpen : kCannotRead));
    };
    if (!size) return fault(size.error());
    // Checked before decoding: a small file may declare sides that would need gigabytes.
    RETURN_IF_ERROR(check_sides(size->width, size->height));
    auto picture = platform::decode_picture(path);
    if (!picture) return fault(picture.error());
    ASSIGN_OR_RETURN(auto engine, create_ocr_engine());
    return ocr_bitmap(engine, *picture, picture->width(), picture->height());
}

Result<std::string> ocr_pdf_file(const fs::path& path, const OcrProgress& progress,
                                 const platform::PdfPagesOptions& options) {
    ASSIGN_OR_RETURN(auto engine, create_ocr_engine());
    ASSIGN_OR_RETURN(auto sizes, platform::pdf_page_sizes(path, options), kBadPdf);
    const auto count = static_cast<std::uint32_t>(sizes.size());
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Told before the skip below, so pages without area are counted as well.
        if (progress) progress(i + 1, count);
        // Points to device-independent pixels (96 per inch).
        const float w = sizes[i].width * 96.0f / 72.0f;
        const float h = sizes[i].height * 96.0f / 72.0f;
        const auto [pw, ph] = pdf_render_size(w, h);
        if (pw == 0 || ph == 0) continue;  // a page without area holds no text
        ASSIGN_OR_RETURN(auto page, platform::render_pdf_page(path, i, pw, ph, options), kBadPdf);
        // Repeats the scale of pdf_render_size, so the resolution handed on matches the rendered
        // pixels: 192 for a doubled page, 48 for a halved one.
        const float longer = std::fmax(std::fmax(w, h), 1.0f);
        const int dpi =
            static_cast<int>(std::lround(96.0f * std::fmin(kOcrMaxSide / longer, 2.0f)));
        platform::PixelView view{page.pixels, page.width, page.height, 1, dpi};
        ASSIGN_OR_RETURN(auto text, ocr_bitmap(engine, view, page.width, page.height));
        if (trim(text).empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += text;
    }
    return out;
}

Result<std::string> ocr_clipboard_image(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height) {
    // Dividing the buffer size avoids overflow: width × height fits in 64 bits, but four times
    // that may not. A 2 × 2 picture needs 16 bytes; 15 / 4 is 3, less than 4, and is refused.
    if (width == 0 || height == 0 || pixels.size() / 4 < std::uint64_t{width} * height)
        return fail(kEmpty);
    ASSIGN_OR_RETURN(auto engine, create_ocr_engine());
    platform::PixelView view{pixels, width, height, 4, 0};
    return ocr_bitmap(engine, view, width, height);
}

}  // namespace quenlo
