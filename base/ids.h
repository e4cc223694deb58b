// Record ids made from the clock, and the one check every id passes before it names a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenlo {

using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock system_clock();

// Whole Unix seconds; 0 before 1970.
std::uint64_t unix_now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// "v" + Unix seconds + "-" + four lower-case hexadecimal digits of `random16`.
std::string make_voice_id(std::uint64_t unix_secs, std::uint16_t random16);
// prefix ("h", "d", "a") + Unix seconds + "-" + milliseconds in three digits.
std::string make_record_id(std::string_view prefix, std::chrono::system_clock::time_point t);

// True when `id` is non-empty and holds only ASCII letters, digits and "-".
bool valid_id(std::string_view id);

// True for a name that stays inside its folder: not empty, no separator or NUL, not "." or "..".
bool safe_file_name(std::string_view name);

}  // namespace quenlo
