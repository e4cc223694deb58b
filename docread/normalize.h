// The one normal form of every text the document reader hands on.
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

// Unifies line breaks, collapses the white space of every line to single spaces and trims it, and
// separates lines by "\n", or by "\n\n" where one or more blank lines stood. The result never
// begins or ends with white space. Pure; any thread.
std::string normalize_document_text(std::string_view text);

}  // namespace quenlo
