// The voice library: the user's cloned voices and the ready-made voices of the presets folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/voice_records.h"

namespace quenlo {

// Retired ready-made voice ids and the current ids that replaced them. The table ships beside
// voices.json as "retired.json" (a JSON object from retired id to current id) and is installed
// once when the store opens.
using RetiredIds = std::vector<std::pair<std::string, std::string>>;
void set_retired_preset_ids(RetiredIds table);
Result<RetiredIds> read_retired_ids_json(std::string_view text);

// The current id of a retired ready-made voice; any other id unchanged.
std::string migrate_preset_id(std::string_view id);

// A display name: trimmed, control characters dropped, at most 40 characters, "My voice" if empty.
std::string clean_voice_name(std::string_view name);

}  // namespace quenlo
