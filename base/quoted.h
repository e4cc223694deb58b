// Double-quoted strings with JSON's escapes, which TOML's basic strings and YAML's double-quoted
// scalars read as well. One escaper writes these and JSON's strings (json.cpp).
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

// Appends `s` double-quoted: '"' and '\\' escaped, "\b", "\t", "\n", "\f" and "\r" for those
// characters, "\u00XX" for the other characters below U+0020 and for DEL (U+007F), which TOML
// takes only escaped. append_json_string (base/json.h) is the same with DEL left as it is.
void append_quoted_string(std::string& out, std::string_view s);

}  // namespace quenlo
