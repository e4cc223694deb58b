#include "docread/pdf.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>

#include "docread/book.h"
#include "platform/system/process.h"
#include "platform/system/threads.h"
#include "base/utf.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAbnormal = "Couldn't read this PDF.";
constexpr std::string_view kDamaged = "This PDF looks damaged (or it's not a PDF).";
constexpr std::string_view kNoPages = "This PDF has no pages. The file may be damaged.";
constexpr std::string_view kHelperReason = "Couldn't read this PDF: ";

Error abnormal(std::string cause) {
    return Error(std::move(cause)).context(std::string(kAbnormal));
}

// A refusal of the PDF library itself: damaged, no PDF, without pages, or locked.
std::unexpected<Error> unreadable(std::string message) {
    return std::unexpected(Error(std::move(message)).with_kind(ErrorKind::unreadable_pdf));
}

std::string unstartable(const fs::path& helper) {
    return fmt::format("Tallowby's PDF reader {} can't be started.", helper.string());
}

std::string describe_signal(int signal) {
    return fmt::format("the PDF reader stopped on signal {} (SIG{})", signal,
                       platform::signal_name(signal));
}

bool starts_low(std::string_view line) {
    std::size_t i = 0;
    return u_isULowercase(static_cast<UChar32>(next_char(line, i)));
}

// is_chapter_heading refuses lines of more than 70 characters, which a line of more than 280
// bytes always is; checking that first keeps the re-joining linear in long paragraphs.
constexpr std::size_t kLongestHeadingBytes = 70 * 4;

bool reads_as_heading(std::string_view line) {
    return line.size() <= kLongestHeadingBytes && is_chapter_heading(line);
}

}  // namespace

fs::path pdf_helper_path() {
    if (const char* v = std::getenv("QUENLO_PDF_HELPER"); v && *v) return fs::path(v);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fs::path(kPdfHelperName);
    return exe.parent_path() / kPdfHelperName;
}

Status check_pdf_helper(const fs::path& given) {
    const fs::path helper = given.empty() ? pdf_helper_path() : given;
    std::error_code ec;
    if (!fs::exists(helper, ec))
        return fail(fmt::format("Tallowby's PDF reader {} is missing. Install the program again.",
                                helper.string()));
    if (auto runnable = platform::check_runnable(helper); !runnable)
        return std::unexpected(std::move(runnable.error()).context(unstartable(helper)));
    return {};
}

Result<std::string> read_pdf_text(const fs::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options) {
    const fs::path helper = options.helper.empty() ? pdf_helper_path() : options.helper;
    if (auto ready = check_pdf_helper(helper); !ready)
        return std::unexpected(std::move(ready.error()));
    const std::uint64_t cap = budget.entry_cap();
    auto run =
        platform::run_captured({helper.string(), path.string()}, static_cast<std::size_t>(cap),
                               {.no_input = true, .time_limit = options.time_limit});
    if (!run) return std::unexpected(std::move(run.error()).context(unstartable(helper)));
    switch (run->end) {
        case platform::CapturedRun::End::too_much_output:
            return std::unexpected(too_large_error(cap + 1));
        case platform::CapturedRun::End::timed_out:
            return std::unexpected(
                abnormal(fmt::format("the PDF reader took longer than {:g} seconds",
                                     options.time_limit.count() / 1000.0)));
        case platform::CapturedRun::End::signalled:
            return std::unexpected(abnormal(describe_signal(run->signal)));
        case platform::CapturedRun::End::exited:
            break;
    }
    if (run->exit_code == kPdfHelperDamaged) return unreadable(std::string(kDamaged));
    if (run->exit_code == kPdfHelperNoPages) return unreadable(std::string(kNoPages));
    if (run->exit_code == kPdfHelperFailed) {
        std::string reason(trim(run->out));
        if (!valid_utf8(reason)) reason = "the PDF reader gave an unreadable reason";
        return unreadable(fmt::format("{}{}", kHelperReason, reason));
    }
    if (run->exit_code != 0)
        return std::unexpected(
            abnormal(fmt::format("the PDF reader stopped with status {}", run->exit_code)));
    if (auto charged = budget.charge(run->out.size()); !charged)
        return std::unexpected(std::move(charged.error()));
    return std::move(run->out);
}

bool is_unreadable_pdf(const Error& error) { return error.kind() == ErrorKind::unreadable_pdf; }

std::string rejoin_pdf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool at_break = true;
    // Where the last line of the output begins: the lines never hold "\n", so this is the text
    // after the output's last "\n" without searching for it.
    std::size_t last_line_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t nl = text.find('\n', i);
        std::string_view raw = text.substr(i, nl == std::string_view::npos ? nl : nl - i);
        i = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos)
            raw.remove_suffix(1);
        std::string_view line = trim(raw);

        if (line.empty()) {
            if (!at_break) {
                out += "\n\n";
                last_line_start = out.size();
                at_break = true;
            }
            continue;
        }
        if (at_break) {
            out += line;
            at_break = false;
            continue;
        }
        std::size_t tail = trim_end(out).size();
        bool low = starts_low(line);
        std::string_view tail_text = std::string_view(out).substr(0, tail);
        if (tail_text.ends_with('-') && low) {
            out.resize(tail - 1);
            out += line;
            continue;
        }
        std::string_view tail_line = tail_text.substr(std::min(last_line_start, tail));
        if (reads_as_heading(tail_line) || reads_as_heading(line)) {
            out += "\n\n";
            last_line_start = out.size();
            out += line;
            continue;
        }
        char last = tail_text.empty() ? '\0' : tail_text.back();
        if ((last == '.' || last == '!' || last == '?' || last == ':') && !low) {
            out += '\n';
            last_line_start = out.size();
            out += line;
            continue;
        }
        out += ' ';
        out += line;
    }
    return out;
}

}  // namespace quenlo
