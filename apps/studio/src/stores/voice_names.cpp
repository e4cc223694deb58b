#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/studio/src/stores/voices.h"
#include "base/utf.h"

namespace quenlo {

namespace {

std::mutex g_retired_mu;
std::shared_ptr<const RetiredIds> g_retired = std::make_shared<const RetiredIds>();

std::shared_ptr<const RetiredIds> retired_table() {
    std::lock_guard lock(g_retired_mu);
    return g_retired;
}

// `s` with each ill-formed sequence replaced by U+FFFD: one for every maximal subpart, the
// longest start of a well-formed sequence (or a lone byte when none starts there).
std::string replace_invalid_utf8(std::string_view s) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = byte(i);
        // The length of the sequence b starts, and the range its second byte must lie in.
        std::size_t len = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
        unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        std::size_t k = i + 1;
        if (len > 1 && k < s.size() && byte(k) >= lo && byte(k) <= hi) {
            ++k;
            while (k < i + len && k < s.size() && byte(k) >= 0x80 && byte(k) <= 0xBF) ++k;
        }
        if (len > 0 && k == i + len)
            out.append(s.substr(i, len));
        else
            append_utf8(out, 0xFFFD);
        i = k;
    }
    return out;
}

}  // namespace

void set_retired_preset_ids(RetiredIds table) {
    auto next = std::make_shared<const RetiredIds>(std::move(table));
    std::lock_guard lock(g_retired_mu);
    g_retired = std::move(next);
}

Result<RetiredIds> read_retired_ids_json(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return fail("invalid type: expected a map of retired voice ids");
    RetiredIds out;
    for (const auto& [from, to] : v->items()) {
        auto s = json_string(to, from);
        if (!s) return std::unexpected(s.error());
        out.emplace_back(from, std::move(*s));
    }
    return out;
}

std::string migrate_preset_id(std::string_view id) {
    auto table = retired_table();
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
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        out.append(trimmed.substr(start, i - start));
        ++kept;
    }
    return out.empty() ? "My voice" : out;
}

}  // namespace quenlo
