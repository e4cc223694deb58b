// The agents' side of the commands: the connection details of the local speech service. The
// bodies that connect and disconnect the agents, save their preferences and voices and say the
// test sentence sit beside it.
#pragma once

#include <filesystem>
#include <functional>

#include "apps/studio/src/state/payloads.h"
#include "base/error.h"

namespace quenlo {

struct AppState;

// Where the companion lies; the empty path stands for a missing one.
using CompanionPath = std::function<Result<std::filesystem::path>()>;

// The address, key, companion path and a ready MCP server entry; never fails.
AgentDetails agent_details(AppState& state, const CompanionPath& companion);

}  // namespace quenlo
