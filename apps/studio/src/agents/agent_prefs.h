// The agents' preferences the agents page saves: quiet hours and quiet while the asking agent's
// window is in front.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "apps/studio/src/app/command_services.h"

namespace quenlo {

struct AppState;

// Under the settings lock: `quiet_hours` = hours and `quiet_when_watching` = watching; `quiet_from`
// and `quiet_to` take `from` and `to` unchanged only when each reads as a clock time (H:MM, hour
// below 24, minute below 60), else the stored time stays; then saves. The error is the save's
// display text, translated; the values stay changed in memory.
std::expected<void, std::string> apply_agent_quiet(AppState& state, bool hours,
                                                   std::string_view from, std::string_view to,
                                                   bool watching, const Translate& translate);

}  // namespace quenlo
