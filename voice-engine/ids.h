// Record ids made from the clock, and the one check every id passes before it names a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "voice-engine/error.h"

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

// Creates parent/<id> exclusively for a clock id with `prefix`, stepping one millisecond on each
// clash, so two records made in the same millisecond never share a folder.
struct NewRecord {
    std::string id;
    std::filesystem::path dir;
};
Result<NewRecord> create_record_dir(const std::filesystem::path& parent, std::string_view prefix,
                                    const Clock& clock);

}  // namespace quenlo
