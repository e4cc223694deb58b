/*
 * Maps retired preset ids to current ones and cleans voice names. The id table is parsed from
 * JSON, then published for the whole process by a separate call, and each lookup works on a
 * snapshot of it. Name cleaning shares none of that state.
 */
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/studio/src/stores/voices.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// Guards only the pointer. A published table is never modified, so readers can scan theirs
// unlocked while a new one is swapped in.
std::mutex g_retired_mu;
std::shared_ptr<const RetiredIds> g_retired = std::make_shared<const RetiredIds>();

std::shared_ptr<const RetiredIds> retired_table() {
    std::lock_guard lock(g_retired_mu);
    return g_retired;
}

}  // namespace

void set_retired_preset_ids(RetiredIds table) {
    auto next = std::make_shared<const RetiredIds>(std::move(table));
    std::lock_guard lock(g_retired_mu);
    g_retired = std::move(next);
}

Result<RetiredIds> read_retired_ids_json(std::string_view text) {
    ASSIGN_OR_RETURN(auto v, parse_json(text));
    if (!v.is_object()) return fail("invalid type: expected a map of retired voice ids");
    RetiredIds out;
    for (const auto& [from, to] : v.items()) {
        ASSIGN_OR_RETURN(auto s, json_string(to, from));
        out.emplace_back(from, std::move(s));
    }
    return out;
}

std::string migrate_preset_id(std::string_view id) {
    auto table = retired_table();
    // Follows one step only: with a to b and b to c, a gives b.
    for (const auto& [retired, current] : *table)
        if (retired == id) return current;
    return std::string(id);
}

std::string clean_voice_name(std::string_view name) {
    // Damaged bytes become U+FFFD first, so trimming and counting see whole characters.
    std::string text = valid_utf8(name) ? std::string(name) : replace_invalid_utf8(name);
    std::string_view trimmed = trim(text);
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trimmed.size() && kept < 40;) {
        std::size_t start = i;
        char32_t c = next_char(trimmed, i);
        // Dropped controls use up none of the 40 places.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        out.append(trimmed.substr(start, i - start));
        ++kept;
    }
    return out.empty() ? "My voice" : out;
}

}  // namespace quenlo
