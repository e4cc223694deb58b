// Word 2007 and later documents (.docx): the paragraphs of "word/document.xml" with the heading
// levels their styles give, and the reading of both parts from the archive.
//
// Both parts are read as a stream (XmlStreamReader), never as a tree, and the document part
// straight from the archive, so reading a document takes memory for its paragraphs' text and
// little more, however much markup surrounds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docread/limits.h"
#include "docread/zip.h"

namespace quenlo {

struct DocxParagraph {
    bool heading = false;
    std::uint8_t level = 0;  // 0 for the title style, N for heading N; only when `heading`
    std::string text;
    bool operator==(const DocxParagraph&) const = default;
};

// Style id (exact, case-sensitive) to heading level.
using DocxHeadingStyles = std::map<std::string, std::uint8_t, std::less<>>;

// The title and heading styles of "word/styles.xml". Text that does not parse gives an empty map.
DocxHeadingStyles docx_heading_styles(std::string_view styles_xml);

// Every paragraph of "word/document.xml" in document order, text boxes included: a paragraph in a
// text box is a paragraph of its own, right after the paragraph holding it, and its text is not
// part of its holder's. Of content given in several alternatives (mc:AlternateContent), one is
// read: the first mc:Choice whose required namespaces this reader understands, else the
// mc:Fallback. Transitional and Strict documents read alike. Fails with "This .docx file looks
// damaged." over the XML reader's error, or with the "too large" message when the paragraph texts
// overrun the budget.
Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget);
Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles);

struct DocxParts;

// The document part of an opened archive, checked whole by read_docx_parts (it reads, it fits the
// budget, it is UTF-8) and then read again, piece by piece, by docx_paragraphs; its text is
// never held. A part made by default has no archive and reads as an empty text.
class DocxDocumentPart {
  public:
    DocxDocumentPart() = default;

    // The part's text, piece by piece, each handed to `piece`. Errors: the archive reader's, and
    // "word/document.xml changed while it was read" when it no longer reads as it did when
    // checked (longer, or not UTF-8).
    Status read(const std::function<void(std::string_view)>& piece);
    // The bytes the part unpacked into when checked.
    std::uint64_t size() const { return size_; }

  private:
    friend Result<DocxParts> read_docx_parts(const std::filesystem::path&, bool, ReadBudget&);
    DocxDocumentPart(ZipArchive archive, std::uint64_t size)
        : archive_(std::move(archive)), size_(size) {}
    std::optional<ZipArchive> archive_;
    std::uint64_t size_ = 0;  // what it unpacked into when checked
};

// The paragraphs of a document part read from its archive: as docx_paragraphs of its text, or
// the read error of the part.
Result<std::vector<DocxParagraph>> docx_paragraphs(DocxDocumentPart& document,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget);
Result<std::vector<DocxParagraph>> docx_paragraphs(DocxDocumentPart& document,
                                                   const DocxHeadingStyles& styles);

// The parts of a .docx archive that are read.
struct DocxParts {
    DocxDocumentPart document;  // "word/document.xml"
    std::string styles;  // "word/styles.xml" as text; empty when absent, unreadable or not wanted
    // The footnotes and endnotes ("word/footnotes.xml", "word/endnotes.xml") as texts, those
    // present and readable, in that order.
    std::vector<std::string> notes;
};

// Opens the archive, checks its document part (read through, charged to the budget, UTF-8) and,
// with `with_styles`, reads its style part, and its footnotes and endnotes, whose failures are not
// reported but for one past the budget. Errors: the system's
// for a file that cannot be opened; "This .docx file looks damaged." over the archive error;
// "This .docx file has no document body." over the archive error; the read error of the document
// part ("too large" beyond the budget, "stream did not contain valid UTF-8").
Result<DocxParts> read_docx_parts(const std::filesystem::path& path, bool with_styles,
                                  ReadBudget& budget);

// The flat text of a document: every paragraph's text followed by "\n\n".
std::string docx_flat_text(const std::vector<DocxParagraph>& paragraphs);

// The paragraphs of the notes parts, one part after the other, none of them a heading; notes
// read after the text, as a Word 97-2003 file holds them. A part that does not parse is passed
// over; the only error is the "too large" one past the budget.
Result<std::vector<DocxParagraph>> docx_note_paragraphs(const DocxParts& parts, ReadBudget& budget);
// The same of a document part, read as docx_paragraphs reads it (no heading styles), with the
// same errors, but without making each paragraph's text on its own first.
Result<std::string> docx_flat_text(DocxDocumentPart& document, ReadBudget& budget);

}  // namespace quenlo
