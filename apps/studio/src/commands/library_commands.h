// The reading library's commands and the connection details of the local speech service: thin
// layers over one store operation each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/stores/library.h"
#include "base/error.h"

namespace quenlo {

struct AppState;

// Every readable document, most recently opened first, as a JSON array.
std::string library_list(const Library& library);
// The position clamped to the document's len16; `finished` as given; `opened` left alone.
Status set_library_position(const Library& library, std::string_view id, std::uint64_t position,
                            bool finished);
CommandAnswer library_delete(const Library& library, std::string_view id,
                             const Translate& translate);

// Where the companion lies; the empty path stands for a missing one.
using CompanionPath = std::function<Result<std::filesystem::path>()>;

// The address, key, companion path and a ready MCP server entry; never fails.
AgentDetails agent_details(AppState& state, const CompanionPath& companion);

}  // namespace quenlo
