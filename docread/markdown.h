// Markdown source as plain text for reading aloud, by a handful of line rules (no Markdown parser).
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

// Drops front matter, fenced code, table rows and rule lines; removes heading, quote, list,
// emphasis and code marks, images and HTML tags; keeps link texts; ends headings with a full stop;
// joins the lines of a paragraph. Never fails; pure.
std::string markdown_to_text(std::string_view markdown);

}  // namespace quenlo
