// The text layer of PDF files, read by our helper program quenlo-pdftext (poppler) in a process of
// its own, so a crash, a hang or runaway memory use inside the PDF library ends that process and
// never the program; and the re-joining of the lines it gives into paragraphs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docread/limits.h"
#include "base/error.h"

namespace quenlo {

inline constexpr std::string_view kPdfHelperName = "quenlo-pdftext";
// The helper's exit status for an ordinary failure; its standard output then holds the reason.
inline constexpr int kPdfHelperFailed = 2;
// Its exit statuses for a file the PDF library cannot open (damaged, or no PDF at all) and for a
// document without pages (what the library makes of a file whose page tree is lost).
inline constexpr int kPdfHelperDamaged = 4;
inline constexpr int kPdfHelperNoPages = 5;

// The helper to start: the path in QUENLO_PDF_HELPER when that is set and not empty, else
// quenlo-pdftext in the folder of the running executable. Builds place the helper beside the
// executables that read PDFs.
std::filesystem::path pdf_helper_path();

// Whether the helper can be started (empty: pdf_helper_path()): "Tallowby's PDF reader {} is
// missing. Install the program again." with its full path when nothing has its name, "Tallowby's
// PDF reader {} can't be started." over the system's reason when it is no program we may run.
// A PDF that the reader could not even start on is no PDF without text.
Status check_pdf_helper(const std::filesystem::path& helper = {});

struct PdfReadOptions {
    std::filesystem::path helper;  // empty: pdf_helper_path()
    std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
    // Called as the helper's output comes, each time one page end more has come, with all of the
    // output so far up to its last page end (marks and all, as parse_pdf_output takes it). What
    // it was told is no text of the document until the read succeeds.
    std::function<void(std::string_view pages)> on_pages = {};
};

// The text of the whole document, page after page, one line per line of its layout and a blank
// line between paragraphs. The helper is started with an argument list (never through a shell),
// its output is bounded by `budget.entry_cap()` and charged to the budget, and it is stopped at
// the time limit. Errors: those of check_pdf_helper when the helper cannot be started; "This PDF
// looks damaged (or it's not a PDF)." and "This PDF has no pages. The file may be damaged.";
// "Couldn't read this PDF: {}" with the helper's reason (locked with a password); "Couldn't read
// this PDF." when the helper crashes, stops abnormally or runs out of time, over what happened;
// "too large" past the budget.
// The marks of the helper's output (page ends, the outline) are not in the text.
Result<std::string> read_pdf_text(const std::filesystem::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options = {});

// The text of a PDF with the pages and the outline's chapters it is made of.
struct PdfText {
    std::string text;                    // every page's lines, one page after another
    std::vector<std::size_t> page_ends;  // where each page's lines end in `text`
    struct Chapter {
        std::size_t begin;  // where the chapter's first line begins in `text`
        std::string title;
    };
    std::vector<Chapter> chapters;  // the outline's chapters, in the order of the text
};

// The helper's output (see kPdfPageEnd) taken apart, in place: the marks leave the text.
PdfText parse_pdf_output(std::string output);

// read_pdf_text with the pages and the outline kept; the same errors.
Result<PdfText> read_pdf_document(const std::filesystem::path& path, ReadBudget& budget,
                                  const PdfReadOptions& options = {});

// Whether a page's lines read as a page of a table of contents or an index: most of its lines
// end with a page number ("Introduction . . . 3", "\part, 19", "cats, 12, 40-42"). No line of
// such a page names a chapter.
bool is_listing_page(std::string_view lines);

// Whether an error of read_pdf_text (passed on by extract_text and open_book) says the PDF library
// could not read the file at all: damaged, no PDF, without pages, or locked. Rendering its pages
// for text recognition cannot do better then.
bool is_unreadable_pdf(const Error& error);

// Re-joins extracted lines: a line-end hyphen before a lower-case letter goes, a line that reads
// as a chapter heading (or follows one) is set off by blank lines, a line after ".", "!", "?" or
// ":" that does not start low begins a new line, and other lines join with one space; runs of
// empty lines become one paragraph break.
std::string rejoin_pdf_lines(std::string_view text);

// What the helper writes besides the lines of text: each page's text ends with kPdfPageEnd, and a
// line that begins with kPdfChapterMark holds the title of a chapter of the document's outline,
// which begins with the line after it. Neither character is ever part of the text.
inline constexpr char kPdfPageEnd = '\f';
inline constexpr char kPdfChapterMark = '\x1e';

// Where a chapter of the outline begins on a page: the top and the left of what its destination
// shows, in the words' coordinates (top -infinity: the page's top; left NaN: not told), and its
// title (one line). A `doubtful` mark (its page out of the outline's order) is written only
// where the text it lands on names it.
struct PdfMark {
    double top;
    std::string_view title;
    double left = std::numeric_limits<double>::quiet_NaN();
    bool doubtful = false;
};

// One word of a page as the PDF library lays it out, in reading order.
struct PdfWord {
    std::string text;
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points; y grows downwards
    int rotation = 0;                                   // quarter turns, 0 to 3
    bool space_after = false;
    // Where in `text` each character begins that one glyph shows with the character before it
    // (the second letter of a ligature), in order; mostly none.
    std::vector<std::uint32_t> joined;
};

// Turns the words of successive pages into text lines: words on one line joined (with a space
// where the layout has one), each line ending in "\n", and a blank line where the gap above a
// line is much wider than the page's usual line spacing. A line set off at the foot or head of a
// page (a page number, a running head) is kept apart from the text of the next or last page.
// The words come from left to right as they stand on the page; a line that holds letters written
// from right to left (Persian, Arabic, Hebrew) is put in the order it is written, by the
// bidirectional algorithm, each glyph's characters kept together (see PdfWord::joined).
class PdfTextLayout {
  public:
    std::string page_text(const std::vector<PdfWord>& words);
    // The same text appended to `out`; the layout keeps its working memory from page to page.
    // Each mark is written as a line of its own before the first line whose middle lies below
    // its top, or after the page's last line when none does. On a page set in two columns, a
    // mark whose left is told goes before a line of its own column (or one across both).
    void append_page(std::span<const PdfWord> words, std::string& out,
                     std::span<const PdfMark> marks = {});

  private:
    struct Line {
        std::size_t end;  // where the line's text ends in text_
        double x_min, y_min, x_max, y_max;
        int rotation;
    };
    void to_written_order_of_page();
    void to_written_order(std::u32string& line, bool left_to_right_page);
    void find_columns();
    std::size_t mark_line(const PdfMark& mark) const;
    bool names(std::size_t line, std::string_view title) const;

    std::vector<Line> lines_;
    std::string text_;
    std::vector<std::size_t> joins_;  // where in text_ a character joins its glyph's first
    std::u32string line_chars_, written_chars_;
    std::vector<std::uint8_t> line_joined_;  // per character of line_chars_: joins the one before
    // The bidirectional algorithm's working memory: types, bracket types and levels of the
    // line's characters, the units that turn whole and their order.
    std::vector<std::uint32_t> bidi_types_, bidi_brackets_;
    std::vector<signed char> bidi_levels_;
    std::vector<std::uint32_t> units_, order_;
    std::vector<double> pitches_;
    std::vector<std::pair<std::size_t, std::size_t>> placed_;  // each mark's line, its index
    double middle_ = 0;     // the middle between the columns, when the page has two
    bool columns_ = false;  // whether the page is set in two columns
    bool any_text_ = false;
    bool last_line_set_off_ = false;
};

}  // namespace quenlo
