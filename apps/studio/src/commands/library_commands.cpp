/*
 * Serves the library commands and gathers what an agent needs to connect to the local speech
 * service. Control enters through the table that library_bodies returns: a command name leads to a
 * body, which unpacks its arguments and calls one of the functions above it. Those take the store
 * or state directly, and store errors are translated before they become an answer.
 */
#include "apps/studio/src/commands/library_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"
#include "base/json.h"

namespace quenlo {

std::string library_list(const Library& library) {
    std::string out = "[";
    for (const Doc& d : library.list()) {
        // The opening bracket alone has size 1, so commas come only between documents.
        if (out.size() > 1) out += ',';
        out += doc_compact_json(d);
    }
    return out + "]";
}

Status set_library_position(const Library& library, std::string_view id, std::uint64_t position,
                            bool finished) {
    // The whole record is read, changed in two fields and written back, so its other fields keep
    // their values; a failed read ends here with nothing written.
    auto doc = library.get(id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    doc->position = std::min(position, doc->len16);
    doc->finished = finished;
    return library.write_meta(*doc);
}

CommandAnswer library_delete(const Library& library, std::string_view id,
                             const Translate& translate) {
    if (auto removed = library.remove(id); !removed)
        return std::unexpected(translate(error_text(removed.error())));
    return std::string();
}

AgentDetails agent_details(AppState& state, const CompanionPath& companion) {
    // One copy supplies both the port and the key below, so the two belong together.
    const AgentInfo agent = state.agent.copy();
    AgentDetails details;
    // An unset function counts as a failed lookup; either way say_path stays empty and the rest is
    // still filled in.
    if (auto path = companion ? companion() : fail("no companion"); path)
        details.say_path = path->string();
    // Builds {"mcpServers":{"quenlo":{"command":say_path,"args":["--mcp"]}}}; each of the three
    // objects opened here needs its end_object.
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

namespace {

CommandAnswer library_list_body(const CommandEnv& env, std::string_view, Args&) {
    return library_list(env.app.state.library);
}
CommandAnswer library_set_position_body(const CommandEnv& env, std::string_view, Args& args) {
    auto done = set_library_position(env.app.state.library, text_arg(args, 0), whole_arg(args, 1),
                                     flag_arg(args, 2));
    if (!done) return std::unexpected(env.app.translate(error_text(done.error())));
    return std::string();
}
CommandAnswer library_delete_body(const CommandEnv& env, std::string_view, Args& args) {
    return library_delete(env.app.state.library, text_arg(args, 0), env.app.translate);
}
CommandAnswer agent_details_body(const CommandEnv& env, std::string_view, Args&) {
    return json_text(write_agent_details_json, agent_details(env.app.state, companion_path));
}

}  // namespace

std::span<const BodyEntry> library_bodies() {
    // Static, because the returned span only points at the table and must stay valid after the
    // call.
    static constexpr BodyEntry kBodies[] = {
        {"library_list", library_list_body},
        {"library_set_position", library_set_position_body},
        {"library_delete", library_delete_body},
        {"agent_details", agent_details_body},
    };
    return kBodies;
}

}  // namespace quenlo
