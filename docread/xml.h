// The XML reader of the document formats: a whole document parsed into one pugixml tree.
//
// A document with a document type declaration is refused, so no DTD, internal or external, is ever
// read and no entity other than the five predefined ones and character references is expanded.
// Comments, processing instructions and white-space-only text are kept as nodes, so "the first
// child of an element" means what it says in the file.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string_view>

#include "base/error.h"

namespace quenlo {

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// The error is the parser's description with its byte offset, or the refusal of a declaration.
Result<XmlDocument> parse_xml(std::string_view text);

// The part of an element's or attribute's name after its prefix.
std::string_view xml_local_name(const char* name);
// The text of the node's first child when that child is text or CDATA, else empty (and false).
bool xml_first_child_text(pugi::xml_node node, std::string_view& text);

}  // namespace quenlo
