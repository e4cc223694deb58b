/*
 * Gets the page sizes of a PDF, or one page as gray pixels, by running a separate helper program
 * and checking what it writes. Both public functions go through run_helper, which bounds the
 * output and the running time and turns a bad end into an error. A path alone asks for sizes; a
 * path with index, width and height asks for pixels. Nothing is kept between calls.
 */
#include "platform/ocr/pdf_pages.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system/process.h"
#include "platform/system/threads.h"

namespace quenlo::platform {

namespace fs = std::filesystem;

namespace {

// An explicit option wins, then a non-empty environment variable, then the helper beside the
// running executable. If that executable's path can't be read, the bare name is returned.
fs::path helper_path(const PdfPagesOptions& options) {
    if (!options.helper.empty()) return options.helper;
    if (const char* v = std::getenv("QUENLO_PDFPAGE_HELPER"); v && *v) return fs::path(v);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fs::path(kPdfPageHelperName);
    return exe.parent_path() / kPdfPageHelperName;
}

Result<std::string> run_helper(std::vector<std::string> args, std::size_t max_bytes,
                               const PdfPagesOptions& options) {
    args.insert(args.begin(), helper_path(options).string());
    ASSIGN_OR_RETURN(auto run, run_captured(args, max_bytes,
                                            {.no_input = true, .time_limit = options.time_limit}));
    switch (run.end) {
        case CapturedRun::End::too_much_output:
            return fail("the PDF renderer gave more output than a page holds");
        case CapturedRun::End::timed_out:
            return fail(fmt::format("the PDF renderer took longer than {:g} seconds",
                                    options.time_limit.count() / 1000.0));
        case CapturedRun::End::signalled:
            return fail(fmt::format("the PDF renderer stopped on signal {} (SIG{})", run.signal,
                                    signal_name(run.signal)));
        case CapturedRun::End::exited:
            break;
    }
    // With this status the output is the reason for the failure, not data: it is cut to 200 bytes
    // and loses trailing newlines and spaces.
    if (run.exit_code == kPdfPageHelperFailed) {
        std::string reason = run.out.substr(0, 200);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
            reason.pop_back();
        return fail(reason.empty() ? std::string("the PDF renderer failed") : reason);
    }
    if (run.exit_code != 0)
        return fail(fmt::format("the PDF renderer stopped with status {}", run.exit_code));
    // A member isn't moved implicitly on return, so without the move the whole output would be
    // copied.
    return std::move(run.out);
}

}  // namespace

Result<std::vector<PdfPageSize>> pdf_page_sizes(const fs::path& path,
                                                const PdfPagesOptions& options) {
    // One line per page, "width height" in points; a PDF has at most a few hundred thousand.
    ASSIGN_OR_RETURN(auto out, run_helper({path.string()}, std::size_t{64} << 20, options));
    std::vector<PdfPageSize> sizes;
    const char* p = out.data();
    const char* end = p + out.size();
    // For "612 792\n" the first parse stops at the space, the second at the newline, and p moves
    // past it. The last line needs its newline too; empty output gives an empty list.
    while (p < end) {
        PdfPageSize s;
        auto a = std::from_chars(p, end, s.width);
        if (a.ec != std::errc() || a.ptr == end || *a.ptr != ' ')
            return fail("the PDF renderer gave unreadable page sizes");
        auto b = std::from_chars(a.ptr + 1, end, s.height);
        if (b.ec != std::errc() || b.ptr == end || *b.ptr != '\n')
            return fail("the PDF renderer gave unreadable page sizes");
        sizes.push_back(s);
        p = b.ptr + 1;
    }
    return sizes;
}

Result<GrayPage> render_pdf_page(const fs::path& path, std::uint32_t index, std::uint32_t width,
                                 std::uint32_t height, const PdfPagesOptions& options) {
    // Widened before multiplying: 70000 × 70000 is 4,900,000,000, too much for 32 bits.
    const std::uint64_t bytes = std::uint64_t{width} * height;
    ASSIGN_OR_RETURN(auto out, run_helper({path.string(), std::to_string(index),
                                           std::to_string(width), std::to_string(height)},
                                          static_cast<std::size_t>(bytes), options));
    // The same count capped the output above, so this catches a page cut short.
    if (out.size() != bytes)
        return fail(fmt::format("the PDF renderer gave {} bytes for a page of {} × {} pixels",
                                out.size(), width, height));
    GrayPage page{width, height, {}};
    page.pixels.assign(out.begin(), out.end());
    return page;
}

}  // namespace quenlo::platform
