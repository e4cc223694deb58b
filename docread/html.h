// XHTML content documents as speakable text, and the links of an EPUB 3 navigation document.
//
// A small tolerant scanner, not an XML parser: every operation is total (broken markup degrades to
// text, never to an error), keeps no state and may run on any thread. Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

struct HtmlToken {
    enum class Kind { start, end, text };
    Kind kind = Kind::text;
    // Start and end tags: the element name, trimmed, without its prefix ("svg:svg" gives "svg")
    // and with ASCII letters lower-cased.
    std::string name;
    // Start tags: the raw text after the name up to '>', trailing '/' removed; it begins with the
    // white space that ended the name, or is empty. Text tokens: the raw text, entities not yet
    // decoded. Both point into the source given to `tokenize_html`.
    std::string_view attributes;
    std::string_view text;
    bool self_closing = false;  // start tags: the character before '>' is '/'
};

struct HtmlText {
    std::string text;                    // normalised page text
    std::optional<std::string> heading;  // the first heading of the page, trailing '.' removed
    bool operator==(const HtmlText&) const = default;
};

// One link of a navigation document: the href as written (entities decoded), and its title.
struct NavLink {
    std::string href;
    std::string title;
    bool operator==(const NavLink&) const = default;
};

// The tokens of the source in document order. Comments, document type declarations and processing
// instructions are dropped; a CDATA section is a text token. The tokens point into `source`.
std::vector<HtmlToken> tokenize_html(std::string_view source);

// Decodes "&name;" for the 47 named entities of the table and "&#N;" / "&#xH;" for Unicode scalar
// values; anything else stays as written.
std::string decode_html_entities(std::string_view text);

// The value of the attribute `name` (matched exactly, case included) in a start tag's attribute
// text, entities decoded; empty optional when absent or when a quoted value is unterminated.
std::optional<std::string> tag_attribute(std::string_view attributes, std::string_view name);

bool is_heading_tag(std::string_view name);

// The running text with paragraph breaks, without notes, page-break markers, ruby, superscripts,
// scripts, styles and graphics; and the first heading of the page.
HtmlText html_to_text(std::string_view source);

// The table-of-contents links of a navigation document: the top level, or the single top entry
// followed by the level below it when the top level holds one entry only.
std::vector<NavLink> parse_nav_doc(std::string_view source);

}  // namespace quenlo
