// The local speech service's commands, as command bodies.
#include <span>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"

namespace quenlo {
namespace {

// Says the test sentence through the agent speech policy; its refusal is the error.
CommandAnswer agent_test_body(const CommandEnv& env, std::string_view, Args&) {
    const AppHandle& app = env.app;
    auto spoken = speak_for_agent(
        app.state, app.translate("Hi! This is how your AI agents will sound when they talk to you."),
        "plain", "test", {}, app.translate);
    if (!spoken) return std::unexpected(spoken.error().message());
    return std::string("null");
}

}  // namespace

std::span<const BodyEntry> agent_bodies() {
    static constexpr BodyEntry kBodies[] = {
        {"agent_test", agent_test_body},
    };
    return kBodies;
}

}  // namespace quenlo
