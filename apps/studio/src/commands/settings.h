// The commands that change the user's choices: the reading speed and pronunciation rules, launch
// at login, and the conversation and automatic-update switches. Each checks its input, changes the
// settings under their lock, writes settings.json at once and answers null. The bodies of the
// interface and reading languages and of clip auto-paste sit beside them.
#pragma once

#include <span>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/command_answer.h"
#include "base/error.h"
#include "voice-engine/pronunciation.h"

namespace quenlo {

struct AppState;

// Each pair's word and say trimmed; pairs whose word is then empty dropped; order and duplicates
// kept.
std::vector<Pronunciation> trim_pronunciations(std::span<const Pronunciation> list);

// The speed is clamped to 0.5..2.0.
CommandAnswer save_settings(AppState& state, float speed, std::span<const Pronunciation> list,
                            const Translate& translate);
CommandAnswer set_autostart(const SetAutostart& autostart, bool enabled,
                            const Translate& translate);
CommandAnswer set_conversations(AppState& state, bool enabled, const Translate& translate);
CommandAnswer set_auto_update(AppState& state, bool enabled, const Translate& translate);

}  // namespace quenlo
