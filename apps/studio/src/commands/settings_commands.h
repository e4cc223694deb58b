// The commands that change the user's choices: the active voice, renaming and deleting a cloned
// voice, the reading speed and pronunciation rules, launch at login, the voices of script speakers,
// and the conversation and automatic-update switches. Each checks its input, changes the settings
// under their lock, writes settings.json at once and answers null (rename: the voice's record).
#pragma once

#include <functional>
#include <span>
#include <string_view>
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

// The id is stored as sent once the voice library knows it.
CommandAnswer set_active_voice(AppState& state, std::string_view id, const Translate& translate);
CommandAnswer rename_voice(AppState& state, std::string_view id, std::string_view name,
                           const Translate& translate);
// Stops the reading first, whatever follows. The active voice falls to the oldest cloned voice
// left (never a ready-made one), the agents' voice to none; cast and agent_voices keep the id.
CommandAnswer delete_voice(AppState& state, std::string_view id, const Translate& translate);
// The speed is clamped to 0.5..2.0.
CommandAnswer save_settings(AppState& state, float speed, std::span<const Pronunciation> list,
                            const Translate& translate);
CommandAnswer set_autostart(const SetAutostart& autostart, bool enabled,
                            const Translate& translate);
// The speaker is trimmed and fully lower-cased, the key casting looks up; the voice id is stored
// as sent once the voice library knows it.
CommandAnswer set_cast_voice(AppState& state, std::string_view speaker, std::string_view voice,
                             const Translate& translate);
CommandAnswer set_conversations(AppState& state, bool enabled, const Translate& translate);
CommandAnswer set_auto_update(AppState& state, bool enabled, const Translate& translate);

}  // namespace quenlo
