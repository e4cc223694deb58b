// The companion's entry: option pairs at the front, the service address, one mode, its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::say {

// Decimal digits after at most one "+", 0 to 65535; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Runs the mode the words choose (the words after the executable's path) and gives the exit
// status.
int companion_main(std::vector<std::string> words);

}  // namespace quenlo::say
