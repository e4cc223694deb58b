/*
 * Turns clock readings into seconds and text ids, and checks ids and file names by their bytes
 * alone, without keeping state.
 */
#include "base/ids.h"

#include <fmt/format.h>

namespace quenlo {

Clock system_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string make_voice_id(std::uint64_t unix_secs, std::uint16_t random16) {
    return fmt::format("v{}-{:04x}", unix_secs, random16);
}

std::string make_record_id(std::string_view prefix, std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Without this, -1500 ms would print as -1 and -500.
    if (ms < 0) ms = 0;
    // 5042 ms with prefix h gives h5-042; a second call in the same millisecond gives the same id.
    return fmt::format("{}{}-{:03}", prefix, ms / 1000, ms % 1000);
}

bool valid_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool safe_file_name(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would end
    // before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quenlo
