// Text recognition: the text of a picture file, of the pages of a scanned PDF, and of raw RGBA
// pixels (a clipboard picture or a screen capture), as paragraphs of speakable text.
//
// Every entry point blocks its thread until recognition has finished, makes its own recogniser
// (one per PDF) and keeps nothing between calls; calls on different threads may run at once. The
// language is the user's (see platform::recognition_language).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/ocr/pdf_pages.h"

namespace quenlo {

// The largest side, in pixels, a picture may have to be recognised.
inline constexpr std::int32_t kOcrMaxSide = 10000;

struct OcrLine {
    std::string text;  // not trimmed
    float top;         // smallest Y of the word boxes
    float bottom;      // largest Y + height
    float left;        // smallest X
};

// Page number from 1, and the page count; called before each page is recognised.
using OcrProgress = std::function<void(std::uint32_t page, std::uint32_t pages)>;

// "Couldn't open that picture." over the system error for a missing or unreadable file;
// "Couldn't read that picture." for content that is no picture we decode; "That picture is too
// big to read ({} × {} pixels)." from the picture's header, before it is decoded; the message of
// a missing recognition language.
Result<std::string> ocr_image_file(const std::filesystem::path& path);

// The recognised text of every page, pages joined by "\n\n" (a page without text adds nothing).
// The recognition language is checked before the file is touched; "Couldn't read this PDF." when
// the PDF cannot be read or its renderer fails. `pages` renders the pages (tests swap the helper).
Result<std::string> ocr_pdf_file(const std::filesystem::path& path, const OcrProgress& progress,
                                 const platform::PdfPagesOptions& pages = {});

// 8-bit RGBA pixels, rows top to bottom without gaps (bytes past width × height × 4 are
// ignored). "That picture is empty." for a side of 0 or a short buffer. Transparent pixels read
// as white paper.
Result<std::string> ocr_clipboard_image(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height);

// Lines into paragraphs: a break where the gap to the line before is more than 0.75 of the
// median line height, or it goes back up more than twice that, or the left edge moves more than
// three times that; a line-end "-" before a lower-case letter joins the word; else one space.
std::string join_ocr_lines(const std::vector<OcrLine>& lines);

// The pixel size a PDF page of width × height device-independent pixels is rendered at: twice
// its size, or smaller so that its longer side is at most `max_side`.
std::pair<std::uint32_t, std::uint32_t> pdf_render_size(float width, float height,
                                                        float max_side = kOcrMaxSide);

}  // namespace quenlo
