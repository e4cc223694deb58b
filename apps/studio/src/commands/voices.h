// The commands that choose and change the voices: the active voice, renaming and deleting a cloned
// voice, and the voices of script speakers. Each checks the voice against the library, changes the
// settings under their lock and writes settings.json at once (rename: answers the voice's record).
// The bodies of recording, cloning and previewing a voice sit beside them.
#pragma once

#include <string_view>

#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/state/command_services.h"

namespace quenlo {

struct AppState;

// The id is stored as sent once the voice library knows it.
CommandAnswer set_active_voice(AppState& state, std::string_view id, const Translate& translate);
CommandAnswer rename_voice(AppState& state, std::string_view id, std::string_view name,
                           const Translate& translate);
// Stops the reading first, whatever follows. The active voice falls to the oldest cloned voice
// left (never a ready-made one), the agents' voice to none; cast and agent_voices keep the id.
CommandAnswer delete_voice(AppState& state, std::string_view id, const Translate& translate);
// The speaker is trimmed and fully lower-cased, the key casting looks up; the voice id is stored
// as sent once the voice library knows it.
CommandAnswer set_cast_voice(AppState& state, std::string_view speaker, std::string_view voice,
                             const Translate& translate);

}  // namespace quenlo
