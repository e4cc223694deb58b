// A command's answer as the front end receives it.
#pragma once

#include <expected>
#include <string>

namespace quenlo {

// The JSON text of the result ("null" for none), or for the commands that answer audio the raw
// bytes of the file; else one error text, already in the interface language.
using CommandAnswer = std::expected<std::string, std::string>;

}  // namespace quenlo
