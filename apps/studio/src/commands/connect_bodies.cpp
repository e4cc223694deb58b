// Connecting the agents and saving the agents' preferences, as command bodies.
#include <span>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/agent_prefs.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/i18n.h"
#include "base/json.h"

namespace quenlo {
namespace {

struct AgentEntry {
    std::string_view name;
    Result<Sentences> (*install)(std::string_view key, std::uint16_t port);
    Result<Sentences> (*uninstall)();
};

constexpr AgentEntry kAgents[] = {
    {"claude", install_claude_code, uninstall_claude_code},
    {"claude-app", install_claude_app, uninstall_claude_app},
    {"codex", install_codex, uninstall_codex},
    {"cursor", install_cursor, uninstall_cursor},
    {"hermes", install_hermes, uninstall_hermes},
};

// The sentences translated one by one, joined by a blank.
std::string translated(const AppHandle& app, const Sentences& sentences) {
    std::string out;
    for (const auto& sentence : sentences) {
        if (!out.empty()) out += ' ';
        out += app.translate(sentence);
    }
    return out;
}

const AgentEntry* agent_named(std::string_view name) {
    for (const auto& a : kAgents)
        if (a.name == name) return &a;
    return nullptr;
}

CommandAnswer connect_agent_body(const CommandEnv& env, std::string_view, Args& args) {
    const AppHandle& app = env.app;
    // An unknown name changes nothing: the service stays as it was.
    const AgentEntry* agent = agent_named(text_arg(args, 0));
    if (!agent) return std::unexpected(std::string("Unknown agent."));
    if (auto on = set_agent_service(app, true); !on) return std::unexpected(on.error().message());
    const AgentInfo info = *app.state.agent.lock();
    auto message = agent->install(info.key, info.port);
    if (!message) {
        std::string text = i18n::plain_chain(message.error(), app.translate);
        // Without the companion nothing can be connected: say how to get it, on a line of its own.
        if (!companion_path()) text += "\n" + app.translate(kGetTheCompanion);
        return std::unexpected(std::move(text));
    }
    std::string out;
    append_json_string(out, translated(app, *message));
    return out;
}

CommandAnswer disconnect_agent_body(const CommandEnv& env, std::string_view, Args& args) {
    const AgentEntry* agent = agent_named(text_arg(args, 0));
    if (!agent) return std::unexpected(std::string("Unknown agent."));
    auto left = agent->uninstall();
    if (!left) return std::unexpected(i18n::plain_chain(left.error(), env.app.translate));
    // What could not be changed is named in the answer; nothing to say is null.
    if (left->empty()) return std::string("null");
    std::string out;
    append_json_string(out, translated(env.app, *left));
    return out;
}

CommandAnswer save_agent_settings_body(const CommandEnv& env, std::string_view, Args& args) {
    auto ok = apply_agent_settings(env.app, flag_arg(args, 0), text_arg(args, 1),
                                   optional_text_arg(args, 2), optional_flag_arg(args, 3));
    if (!ok) return std::unexpected(ok.error().message());
    return {};
}

}  // namespace

std::span<const BodyEntry> connect_bodies() {
    static constexpr BodyEntry kBodies[] = {
        {"connect_agent", connect_agent_body},
        {"disconnect_agent", disconnect_agent_body},
        {"save_agent_settings", save_agent_settings_body},
    };
    return kBodies;
}

}  // namespace quenlo
