/*
 * Runs the PDF helper program in a process of its own, turns what it prints into text with page
 * ends and outline chapters, and re-joins layout lines into paragraphs. A read checks that the
 * helper can be started, runs it under an output cap and a time limit, sorts the ways it can end
 * into two families of errors, and charges the budget before parse_pdf_output takes the marks out.
 * Page ends and chapter begins are byte offsets into the text without marks, so changing that text
 * afterwards makes them stale. The listing-page test and the line re-joining are pure functions on
 * text and need no helper.
 */
#include "docread/pdf.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// The cause stays inside as the detail under the general message. Unlike unreadable(), this does
// not set the unreadable_pdf kind, which is what is_unreadable_pdf tests.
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

// Decodes a whole UTF-8 character, so "é" counts as lower case too. The line must not be empty;
// rejoin_pdf_lines has dealt with empty lines before it calls this.
bool starts_low(std::string_view line) {
    std::size_t i = 0;
    return u_isULowercase(static_cast<UChar32>(next_char(line, i)));
}

// is_chapter_heading refuses lines of more than 70 characters, which a line of more than 280
// bytes always is; checking that first keeps the re-joining linear in long paragraphs.
constexpr std::size_t kLongestHeadingBytes = 70 * 4;

// `line` is trimmed. Lines of running text are refused by what is cheap to count, before the
// words are made: more than 70 characters, or 11 words or more (counted at spaces, which is never
// more than the words the test finds).
bool reads_as_heading(std::string_view line) {
    if (line.size() > kLongestHeadingBytes) return false;
    std::size_t chars = 0, words = 0;
    bool in_word = false;
    for (char c : line) {
        // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is two bytes
        // but adds one.
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        const bool space = c == ' ';
        words += !space && !in_word;
        in_word = !space;
    }
    if (chars > 70 || words >= 11) return false;
    return is_chapter_heading(line);
}

}  // namespace

fs::path pdf_helper_path() {
    if (const char* v = std::getenv("QUENLO_PDF_HELPER"); v && *v) return fs::path(v);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the bare name is left, which check_pdf_helper then looks up relative
    // to the current directory.
    if (ec || !exe.has_parent_path()) return fs::path(kPdfHelperName);
    return exe.parent_path() / kPdfHelperName;
}

Status check_pdf_helper(const fs::path& given) {
    const fs::path helper = given.empty() ? pdf_helper_path() : given;
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing.
    if (!fs::exists(helper, ec))
        return fail(fmt::format("Tallowby's PDF reader {} is missing. Install the program again.",
                                helper.string()));
    RETURN_IF_ERROR(platform::check_runnable(helper), unstartable(helper));
    return {};
}

Result<std::string> read_pdf_text(const fs::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options) {
    ASSIGN_OR_RETURN(auto document, read_pdf_document(path, budget, options));
    return std::move(document.text);
}

// Compacts the string in place: `read` runs over the raw output, `write` marks the end of the kept
// text and never passes `read`. For "One\n\f\x1eTwo\nText\n\f" the text becomes "One\nText\n",
// page_ends {4, 9}, with chapter "Two" beginning at 4.
PdfText parse_pdf_output(std::string output) {
    PdfText out;
    std::string& text = output;
    std::size_t write = 0;
    std::size_t read = 0;
    while (read < text.size()) {
        std::size_t mark = read;
        while (mark < text.size() && text[mark] != kPdfPageEnd && text[mark] != kPdfChapterMark)
            ++mark;
        if (mark > read) {
            // Source and target may overlap once a mark has been dropped, hence memmove and not
            // memcpy.
            if (write != read) std::memmove(text.data() + write, text.data() + read, mark - read);
            write += mark - read;
        }
        if (mark == text.size()) break;
        if (text[mark] == kPdfPageEnd) {
            out.page_ends.push_back(write);
            read = mark + 1;
            continue;
        }
        std::size_t nl = text.find('\n', mark);
        if (nl == std::string::npos) nl = text.size();
        // The title is copied out now, because later moves may overwrite its bytes. A title cut
        // off before its "\n" runs to the end of the output.
        out.chapters.push_back({write, text.substr(mark + 1, nl - mark - 1)});
        read = nl == text.size() ? nl : nl + 1;
    }
    // Drops the leftover bytes behind the kept text; the size is now what the last page end must
    // equal. Empty output still gets one page, ending at 0.
    text.resize(write);
    // Text after the last page end (a helper cut short) is a page of its own.
    if (out.page_ends.empty() || out.page_ends.back() != text.size())
        out.page_ends.push_back(text.size());
    out.text = std::move(text);
    return out;
}

namespace {

// "12", "40-42", "xiv": what a line of a contents page or an index ends with.
bool is_page_reference(std::string_view word) {
    if (word.empty() || word.size() > 12) return false;
    if (is_roman_numeral(word)) return true;
    if (word[0] < '0' || word[0] > '9') return false;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < word.size();) {
        const char c = word[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 4) return false;
            ++i;
        } else if (c == '-') {
            // Each side of a range has its own limit of four digits: "1040-1042" passes, "12345"
            // does not.
            digits = 0;
            ++i;
        } else if (word.substr(i).starts_with("\u2013")) {
            digits = 0;
            // The en dash is three bytes in UTF-8.
            i += 3;
        } else {
            return false;
        }
    }
    // Refuses a range left open, such as "40-".
    return word.back() >= '0' && word.back() <= '9';
}

}  // namespace

bool is_listing_page(std::string_view lines) {
    std::size_t text_lines = 0, ending_in_pages = 0;
    for (std::size_t pos = 0; pos < lines.size();) {
        std::size_t nl = lines.find('\n', pos);
        if (nl == std::string_view::npos) nl = lines.size();
        std::string_view line = trim(lines.substr(pos, nl - pos));
        pos = nl + 1;
        while (!line.empty() && (line.back() == ',' || line.back() == ';')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t space = line.find_last_of(" \t");
        std::string_view last = space == std::string_view::npos ? line : line.substr(space + 1);
        // Dot leaders run up to the number: "Introduction.......3".
        std::size_t leader = last.rfind('.');
        std::size_t ellipsis = last.rfind("\u2026");
        // The later of the two leaders counts. The ellipsis is three bytes, so adding 2 points at
        // its last byte, and `leader + 1` is the first byte after either kind.
        if (ellipsis != std::string_view::npos &&
            (leader == std::string_view::npos || ellipsis + 2 > leader))
            leader = ellipsis + 2;
        const bool led = leader != std::string_view::npos && leader + 1 < last.size();
        // In "Introduction.......3" the last dot is at 18, so 19 bytes go and "3" is left to test.
        if (led) last.remove_prefix(leader + 1);
        const bool reference = is_page_reference(last);
        // A number alone on its line is a page's own number, or a cut-off entry.
        if (reference && space == std::string_view::npos && !led) continue;
        ++text_lines;
        ending_in_pages += reference;
    }
    // With three references, six text lines pass (6 >= 6) and seven do not (6 < 7). The two
    // minimums keep very short pages from counting.
    return text_lines >= 4 && ending_in_pages >= 3 && 2 * ending_in_pages >= text_lines;
}

Result<PdfText> read_pdf_document(const fs::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options) {
    const fs::path helper = options.helper.empty() ? pdf_helper_path() : options.helper;
    RETURN_IF_ERROR(check_pdf_helper(helper));
    const std::uint64_t cap = budget.entry_cap();
    platform::RunOptions run_options{.no_input = true, .time_limit = options.time_limit};
    std::size_t told = 0;  // the output up to here has been told to on_pages
    if (options.on_pages)
        run_options.on_output = [&](const std::string& out) {
            // Only whole pages are told: for "A\fB" the callback gets "A\f", and "B" waits for its
            // own page end. `told` prevents a second call when output came without a new page end.
            const std::size_t end = out.rfind(kPdfPageEnd);
            if (end == std::string::npos || end + 1 <= told) return;
            told = end + 1;
            options.on_pages(std::string_view(out).substr(0, told));
        };
    ASSIGN_OR_RETURN(auto run,
                     platform::run_captured({helper.string(), path.string()},
                                            static_cast<std::size_t>(cap), run_options),
                     unstartable(helper));
    switch (run.end) {
        case platform::CapturedRun::End::too_much_output:
            return std::unexpected(too_large_error(cap + 1));
        case platform::CapturedRun::End::timed_out:
            return std::unexpected(
                abnormal(fmt::format("the PDF reader took longer than {:g} seconds",
                                     options.time_limit.count() / 1000.0)));
        case platform::CapturedRun::End::signalled:
            return std::unexpected(abnormal(describe_signal(run.signal)));
        case platform::CapturedRun::End::exited:
            break;
    }
    // The helper's own statuses must be tested before the general non-zero test below, which would
    // report them as abnormal stops.
    if (run.exit_code == kPdfHelperDamaged) return unreadable(std::string(kDamaged));
    if (run.exit_code == kPdfHelperNoPages) return unreadable(std::string(kNoPages));
    if (run.exit_code == kPdfHelperFailed) {
        std::string reason(trim(run.out));
        // The reason comes from another process and goes into a message, so bytes that are not
        // UTF-8 are replaced by a fixed text.
        if (!valid_utf8(reason)) reason = "the PDF reader gave an unreadable reason";
        return unreadable(fmt::format("{}{}", kHelperReason, reason));
    }
    if (run.exit_code != 0)
        return std::unexpected(
            abnormal(fmt::format("the PDF reader stopped with status {}", run.exit_code)));
    // Charged only for a successful run, and by the raw output, marks included. It has to come
    // before the output is moved into the parser.
    RETURN_IF_ERROR(budget.charge(run.out.size()));
    return parse_pdf_output(std::move(run.out));
}

bool is_unreadable_pdf(const Error& error) { return error.kind() == ErrorKind::unreadable_pdf; }

// Decides for each line how it attaches to the output so far; the tests run in order: blank line,
// start of a paragraph, hyphen, heading, sentence end, plain join. Blank lines at the start add
// nothing, while those after text leave "\n\n" even at the end.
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
        // A paragraph's first line goes in untested. If it is a heading, that shows when the next
        // line comes and it is tested as tail_line.
        if (at_break) {
            out += line;
            at_break = false;
            continue;
        }
        std::size_t tail = trim_end(out).size();
        bool low = starts_low(line);
        std::string_view tail_text = std::string_view(out).substr(0, tail);
        // "exam-" and "ple" become "example". This comes before the heading test, so a word broken
        // across lines is not split by a paragraph break.
        if (tail_text.ends_with('-') && low) {
            out.resize(tail - 1);
            out += line;
            continue;
        }
        // The output's last line with all that was joined to it, not just the last input line, so
        // a paragraph soon grows too long to read as a heading.
        std::string_view tail_line = tail_text.substr(std::min(last_line_start, tail));
        if (reads_as_heading(tail_line) || reads_as_heading(line)) {
            out += "\n\n";
            last_line_start = out.size();
            out += line;
            continue;
        }
        char last = tail_text.empty() ? '\0' : tail_text.back();
        // "It ended." before "Then" starts a new line, but "approx." before "ten" goes on to the
        // plain join.
        if ((last == '.' || last == '!' || last == '?' || last == ':') && !low) {
            out += '\n';
            last_line_start = out.size();
            out += line;
            continue;
        }
        // last_line_start stays as it is, since the output's last line only grows here.
        out += ' ';
        out += line;
    }
    return out;
}

}  // namespace quenlo
