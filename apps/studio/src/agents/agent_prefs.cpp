#include "apps/studio/src/agents/agent_prefs.h"

#include <cstdint>
#include <optional>

#include "apps/studio/src/app/app_state.h"
#include "base/utf.h"

namespace quenlo {

namespace {

// Digits with one optional leading "+", not empty, within 32 bits.
std::optional<std::uint32_t> read_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return std::uint32_t(n);
}

// A clock time "H:MM" as a minute of the day; the reader the agents' speech policy uses too.
std::optional<std::uint32_t> clock_minute(std::string_view text) {
    text = trim(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = read_unsigned(text.substr(0, colon));
    auto minute = read_unsigned(text.substr(colon + 1));
    if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::nullopt;
    return *hour * 60 + *minute;
}

}  // namespace

std::expected<void, std::string> apply_agent_quiet(AppState& state, bool hours,
                                                   std::string_view from, std::string_view to,
                                                   bool watching, const Translate& translate) {
    auto settings = state.settings.lock();
    settings->quiet_hours = hours;
    if (clock_minute(from)) settings->quiet_from = std::string(from);
    if (clock_minute(to)) settings->quiet_to = std::string(to);
    settings->quiet_when_watching = watching;
    if (auto saved = Settings::save(state.data_dir, *settings); !saved)
        return std::unexpected(translate(saved.error().message()));
    return {};
}

}  // namespace quenlo
