// PDF and EPUB files made at test time: PDFs drawn with cairo (a real text layer in embedded
// fonts), a password-locked PDF written by hand, and EPUB archives from their parts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::testing_fixtures {

// One page per entry, its lines drawn top to bottom on A4 at a fixed pitch; an empty line leaves
// its space blank.
void write_pdf(const std::filesystem::path& path,
               const std::vector<std::vector<std::string>>& pages, double font_size = 11);
// One page with each text drawn where it says: x from the left edge, y the baseline from the top,
// both in points.
struct PlacedText {
    double x, y;
    std::string text;
    double font_size = 11;
};
void write_pdf_page(const std::filesystem::path& path, const std::vector<PlacedText>& texts);
// Pages as write_pdf draws them, with an outline (bookmarks). An entry points at a page (from 0)
// and the baseline of one of its lines (from 0; -1: the page's top); `parent` is the index of an
// earlier entry it lies under, -1 for an entry at the top of the outline. A `named` entry leads
// to a named destination, as LaTeX writes them, else straight to its page.
struct OutlineEntry {
    std::string title;
    int page = 0;
    int line = -1;
    int parent = -1;
    bool named = false;
};
void write_pdf_with_outline(const std::filesystem::path& path,
                            const std::vector<std::vector<std::string>>& pages,
                            const std::vector<OutlineEntry>& outline);
// Pages set as papers are: each column's lines drawn top to bottom at a fixed pitch, the left
// column from x 60, the right one from x 310 (a page without right lines is one column wide);
// an empty line leaves its space blank. An outline entry points at a page (from 0), a column
// (0 left, 1 right) and a line of it (from 0), its destination at the column's left and the
// line's top, as LaTeX writes them.
struct ColumnPage {
    std::vector<std::string> left, right;
};
struct ColumnOutlineEntry {
    std::string title;
    int page = 0, column = 0, line = 0;
};
void write_two_column_pdf(const std::filesystem::path& path, const std::vector<ColumnPage>& pages,
                          const std::vector<ColumnOutlineEntry>& outline);
// One page of lines in logical order, laid out as a right-to-left script is: the words of Arabic
// or Hebrew letters run from right to left, each letter placed right of the next, while Latin
// words and numbers run from left to right. With `rtl_lines` each line runs from the right
// margin (its first word rightmost), otherwise from the left margin; a number between two
// right-to-left words runs with them, as the bidirectional algorithm has it. Each character is
// drawn on its own, in the order of the text or, with `left_to_right`, from left to right across
// the page, but for lam and the alef after it, drawn as one ligature glyph, and an Arabic or
// Hebrew mark, drawn without width over the middle of its letter just before the letter, as
// shaping orders them.
void write_bidi_pdf(const std::filesystem::path& path, const std::vector<std::string>& lines,
                    bool rtl_lines, bool left_to_right);
// A page holding a filled rectangle and no text.
void write_picture_pdf(const std::filesystem::path& path);
// A PDF encrypted with a user password nobody knows.
void write_locked_pdf(const std::filesystem::path& path);

struct EpubParts {
    std::string package_path = "OEBPS/content.opf";
    std::string package;  // the package document; see `opf_document`
    std::vector<std::pair<std::string, std::string>> files;  // further entries
    std::string container;  // empty: a container naming `package_path`
};
void write_epub(const std::filesystem::path& path, const EpubParts& parts);

// A package document (EPUB 3 when `version` is "3.0") with the given inner XML.
std::string opf_document(const std::string& metadata, const std::string& manifest,
                         const std::string& spine, const std::string& spine_attributes = "",
                         const std::string& version = "3.0");
// An XHTML content document with `body` inside <body>.
std::string xhtml_document(const std::string& body, const std::string& title = "x");

}  // namespace quenlo::testing_fixtures
