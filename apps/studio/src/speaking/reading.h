// Reading aloud through the one player of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/payloads.h"
#include "base/error.h"
#include "narrator/narrator.h"

namespace quenlo {

struct AppState;

// Stops what the player plays, under the player lock; nothing when no player exists yet.
void stop_reading(AppState& state);

// The job the player plays; nothing without a player or between jobs.
std::optional<PlayStatus> player_status(AppState& state);
// How the player's last job ended; nothing without a player or before its first job has ended.
std::optional<JobEnd> player_last_end(AppState& state);
// False without a player.
bool player_is_speaking(AppState& state);

// The compact JSON meta that makes a reading a history entry: source "read", the label, the voice
// name (the cast's voice names for a conversation), the voice id (the active one when none is
// given), whether it is a conversation, and the text. Nothing when no voice id is given and none
// is active.
std::optional<std::string> reading_meta(AppState& state, std::string_view label,
                                        std::string_view text,
                                        std::optional<std::string_view> voice_id,
                                        const std::optional<std::vector<CastEntry>>& cast);

// Reads `text` in the active voice from the UTF-16 offset `from`, with spans and a reading id;
// `record` asks for a history entry of the reading. On failure the error's message is in the
// interface language.
Result<ListenResult> start_reading(AppState& state, std::string_view text,
                                   std::optional<std::uint64_t> from, std::optional<bool> record,
                                   const Translate& translate);

// Speaks `text` in the voice `voice_id` (the active voice when none) under the history label
// `label` ("screen", "selection"); the active voice setting is not touched.
Status speak_text(AppState& state, std::string_view text, std::optional<std::string_view> voice_id,
                  std::optional<std::string_view> label, const Translate& translate);

}  // namespace quenlo
