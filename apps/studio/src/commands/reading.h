// Reading aloud through the one player of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/studio/src/app/command_services.h"
#include "apps/studio/src/commands/payloads.h"

namespace quenlo {

struct AppState;

// Stops what the player plays, under the player lock; nothing when no player exists yet.
void stop_reading(AppState& state);

// Reads `text` in the active voice from the UTF-16 offset `from`, with spans and a reading id;
// `record` asks for a history entry of the reading. A message in the interface language on failure.
std::expected<ListenResult, std::string> start_reading(AppState& state, std::string_view text,
                                                       std::optional<std::uint64_t> from,
                                                       std::optional<bool> record,
                                                       const Translate& translate);

// Speaks `text` in the voice `voice_id` (the active voice when none) under the history label
// `label` ("screen", "selection"); the active voice setting is not touched.
std::expected<void, std::string> speak_text(AppState& state, std::string_view text,
                                            std::optional<std::string_view> voice_id,
                                            std::optional<std::string_view> label,
                                            const Translate& translate);

}  // namespace quenlo
