// Markdown source as plain text for reading aloud, by a handful of line rules (no Markdown parser).
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

// Drops front matter, fenced code, table rows, rule lines, HTML comments and link reference
// definitions; removes heading, quote, list, emphasis and code marks, images and HTML tags; keeps
// the texts of inline and reference links and of code spans, as written; decodes HTML entities;
// ends headings with a full stop; joins the lines of a paragraph. Never fails; pure.
std::string markdown_to_text(std::string_view markdown);

// The line without its HTML comments, which may span lines: `in_comment` says whether one is open
// where the line begins and is left saying whether one is open where it ends. The result is
// `line` itself when it holds no comment, else the text kept outside comments, held in `kept`.
std::string_view strip_markdown_comments(std::string_view line, bool& in_comment,
                                         std::string& kept);

}  // namespace quenlo
