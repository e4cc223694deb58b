// Pictures and scanned PDFs made at test time for the recognition tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::testing_fixtures {

// `text` (lines separated by "\n") in DejaVu Sans, black on white (or on a transparent
// background), drawn by ImageMagick into `path`, the format taken from its extension; 8-bit
// channels. An empty text gives a blank white picture.
Status render_text_picture(const std::filesystem::path& path, const std::string& text,
                           int point_size = 28, bool transparent = false);

struct RgbaPixels {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0, height = 0;
};
// A picture file's pixels as 8-bit RGBA, rows top to bottom.
Result<RgbaPixels> picture_rgba(const std::filesystem::path& path);

// One A4 page per entry, its lines ("\n"-separated) drawn into a picture that is the whole page:
// no text layer. An empty entry is a blank page.
void write_scanned_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages);

// Edit distance between the texts, white space runs taken as one space, over the expected
// length, in characters.
double char_error_rate(std::string_view expected, std::string_view got);

}  // namespace quenlo::testing_fixtures
