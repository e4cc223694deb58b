// The voice preview command: the preview clip of a ready-made voice in a language.
#pragma once

#include <string_view>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/state/command_answer.h"

namespace quenlo {

// Stops the reading, sets the language's voice pack installing when it is needed, and answers the
// preview MP3's bytes (the language's clip from the presets or the pack, else the English one), or
// the failure's text in the interface language ("no preview" for a voice without one).
CommandAnswer voice_preview(const AppHandle& app, std::string_view id, std::string_view lang);

}  // namespace quenlo
