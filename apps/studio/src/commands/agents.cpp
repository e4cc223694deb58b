#include "apps/studio/src/commands/agents.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/agent_prefs.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/state/i18n.h"
#include "base/json.h"

namespace quenlo {
namespace {

struct AgentEntry {
    std::string_view name;
    std::string_view shown;  // the agent's own name, which the user knows it by
    Result<Sentences> (*install)(std::string_view key, std::uint16_t port);
    Result<Sentences> (*uninstall)();
};

constexpr AgentEntry kAgents[] = {
    {"claude", "Claude Code", install_claude_code, uninstall_claude_code},
    {"claude-app", "Claude", install_claude_app, uninstall_claude_app},
    {"codex", "Codex", install_codex, uninstall_codex},
    {"cursor", "Cursor", install_cursor, uninstall_cursor},
    {"hermes", "Hermes Agent", install_hermes, uninstall_hermes},
};

// `page` with `line` after its last line. The kind no longer explains the last line, so it goes.
Error with_last_line(const Error& page, std::string line) {
    Error out(std::move(line));
    const auto& lines = page.messages();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.context(*it);
    return out;
}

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

}  // namespace

AgentDetails agent_details(AppState& state, const CompanionPath& companion) {
    const AgentInfo agent = state.agent.copy();
    AgentDetails details;
    if (auto path = companion ? companion() : fail("no companion"); path)
        details.say_path = path->string();
    JsonWriter w(true);
    w.begin_object().key("mcpServers").begin_object().key("quenlo").begin_object();
    w.member("command", details.say_path);
    w.key("args").begin_array().value("--mcp").end_array();
    w.end_object().end_object().end_object();
    details.mcp_json = w.take();
    details.running = state.agent_server.copy() != nullptr;
    details.api_url = fmt::format("http://127.0.0.1:{}/v1", agent.port);
    details.key = agent.key;
    return details;
}

CommandAnswer connect_agent_body(const CommandEnv& env, CommandArgs& args) {
    const AppHandle& app = env.app;
    // An unknown name changes nothing: the service stays as it was.
    const AgentEntry* agent = agent_named(text_arg(args, 0));
    if (!agent) return fail("Unknown agent.");
    if (auto on = set_agent_service(app, true); !on) return failure(on.error(), app.translate);
    const AgentInfo info = *app.state.agent.lock();
    auto message = agent->install(info.key, info.port);
    if (!message) {
        // The agent leads, then the file and what kept it from being written.
        Error shown = i18n::page_error(
            Error(message.error()).context(fmt::format("Couldn't connect {}", agent->shown)),
            app.translate);
        // Without the companion nothing can be connected: say how to get it, on a line of its own.
        if (!companion_path()) shown = with_last_line(shown, app.translate(kGetTheCompanion));
        return std::unexpected(std::move(shown));
    }
    std::string out;
    append_json_string(out, translated(app, *message));
    return out;
}

CommandAnswer disconnect_agent_body(const CommandEnv& env, CommandArgs& args) {
    const AgentEntry* agent = agent_named(text_arg(args, 0));
    if (!agent) return fail("Unknown agent.");
    auto left = agent->uninstall();
    if (!left) return i18n::page_failure(left.error(), env.app.translate);
    // What could not be changed is named in the answer; nothing to say is null.
    if (left->empty()) return std::string("null");
    std::string out;
    append_json_string(out, translated(env.app, *left));
    return out;
}

CommandAnswer save_agent_settings_body(const CommandEnv& env, CommandArgs& args) {
    auto ok = apply_agent_settings(env.app, flag_arg(args, 0), text_arg(args, 1),
                                   optional_text_arg(args, 2), optional_flag_arg(args, 3));
    if (!ok) return failure(ok.error(), env.app.translate);
    return {};
}

CommandAnswer save_agent_quiet_body(const CommandEnv& env, CommandArgs& args) {
    auto ok = apply_agent_quiet(env.app.state, flag_arg(args, 0), text_arg(args, 1),
                                text_arg(args, 2), flag_arg(args, 3), env.app.translate);
    if (!ok) return failure(ok.error(), env.app.translate);
    return {};
}

CommandAnswer set_agent_voice_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    const std::string& agent = text_arg(args, 0);
    const std::string& voice = text_arg(args, 1);
    auto settings = state.settings.lock();
    if (voice.empty()) {
        settings->agent_voices.erase(agent);
    } else {
        if (auto meta = state.voices.meta(voice); !meta)
            return failure(meta.error(), env.app.translate);
        settings->agent_voices[agent] = voice;
    }
    return save_locked(state, *settings, env.app.translate);
}

CommandAnswer agent_details_body(const CommandEnv& env, CommandArgs&) {
    return json_text(write_agent_details_json, agent_details(env.app.state, companion_path));
}

// Says the test sentence through the agent speech policy; its refusal is the error.
CommandAnswer agent_test_body(const CommandEnv& env, CommandArgs&) {
    const AppHandle& app = env.app;
    auto spoken = speak_for_agent(
        app.state,
        app.translate("Hi! This is how your AI agents will sound when they talk to you."),
        AgentStyle::plain, "test", {}, app.translate);
    if (!spoken) return failure(spoken.error(), app.translate);
    return std::string("null");
}

}  // namespace quenlo
