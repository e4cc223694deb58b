// PDF pages as gray pictures, rendered by our helper program quenlo-pdfpage (poppler) in a process
// of its own, one page per run, so a crash, a hang or runaway memory use inside the PDF library
// ends that process and never the program, and only one page is held in memory at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

inline constexpr std::string_view kPdfPageHelperName = "quenlo-pdfpage";
// The helper's exit status for an ordinary failure; its standard output then holds the reason.
inline constexpr int kPdfPageHelperFailed = 2;

struct PdfPagesOptions {
    // Empty: QUENLO_PDFPAGE_HELPER when set, else quenlo-pdfpage beside the running executable.
    std::filesystem::path helper;
    std::chrono::milliseconds time_limit{std::chrono::minutes(2)};  // per run
};

// A page's size in points (1/72 inch) as it is shown, its rotation applied.
struct PdfPageSize {
    float width = 0, height = 0;
};

struct GrayPage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // rows top to bottom, no gaps, white paper
};

// The sizes of every page. Errors: the helper's reason (damaged, not a PDF, locked), or what
// happened to a helper that could not start, crashed or ran out of time.
Result<std::vector<PdfPageSize>> pdf_page_sizes(const std::filesystem::path& path,
                                                const PdfPagesOptions& options = {});

// Page `index` (from 0) scaled to exactly width × height pixels, in gray on white.
Result<GrayPage> render_pdf_page(const std::filesystem::path& path, std::uint32_t index,
                                 std::uint32_t width, std::uint32_t height,
                                 const PdfPagesOptions& options = {});

}  // namespace quenlo::platform
