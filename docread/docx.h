// Word 2007 and later documents (.docx): the paragraphs of "word/document.xml" with the heading
// levels their styles give, and the reading of both parts from the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "docread/limits.h"
#include "base/error.h"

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
// text box is part of the text of the paragraph holding it and also a paragraph of its own, right
// after it. Fails with "This .docx file looks damaged." over the XML reader's error, or with the
// "too large" message when the paragraph texts overrun the budget.
Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles,
                                                   ReadBudget& budget);
Result<std::vector<DocxParagraph>> docx_paragraphs(std::string_view document_xml,
                                                   const DocxHeadingStyles& styles);

// The two parts of a .docx archive, as text.
struct DocxParts {
    std::string document;  // "word/document.xml"
    std::string styles;    // "word/styles.xml"; empty when absent, unreadable or not wanted
};

// Opens the archive and reads its document part (and, with `with_styles`, its style part, whose
// failures are not reported). Errors: the system's for a file that cannot be opened;
// "This .docx file looks damaged." over the archive error; "This .docx file has no document
// body." over the archive error; the read error of the document part ("too large" beyond the
// budget, "stream did not contain valid UTF-8").
Result<DocxParts> read_docx_parts(const std::filesystem::path& path, bool with_styles,
                                  ReadBudget& budget);

// The flat text of a document: every paragraph's text followed by "\n\n".
std::string docx_flat_text(const std::vector<DocxParagraph>& paragraphs);

}  // namespace quenlo
