// The agents' preferences the agents page saves: the service switch, how replies are read, the
// agents' voice and alerts; quiet hours and quiet while the asking agent's window is in front.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "base/error.h"

namespace quenlo {

struct AppState;
struct AppHandle;

// Under the settings lock: `quiet_hours` = hours and `quiet_when_watching` = watching; `quiet_from`
// and `quiet_to` take `from` and `to` unchanged only when `parse_clock_time` reads them, else the
// stored time stays; then saves. The error is the save's display text, translated; the values
// stay changed in memory.
Status apply_agent_quiet(AppState& state, bool hours, std::string_view from, std::string_view to,
                         bool watching, const Translate& translate);

// `set_agent_service` with `enabled` first (its error ends it, nothing else changed); then under
// the settings lock `agent_alerts` = alerts when given, `agent_reply` = the reply `reply` names
// (else "short"), `agent_voice` = voice when given and not empty (else none);
// then saves, as above.
Status apply_agent_settings(const AppHandle& app, bool enabled, std::string_view reply,
                            const std::optional<std::string>& voice, std::optional<bool> alerts);

}  // namespace quenlo
