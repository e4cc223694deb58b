// Cursor: the MCP server in ~/.cursor/mcp.json and the reply hook in ~/.cursor/hooks.json.
#include <fmt/format.h>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/agents/connect_shared.h"

namespace quenlo {

namespace fs = std::filesystem;

// Connects Cursor through two JSON files, one for the MCP server and one for a hook that runs
// after each agent response. Install prepares both edits and applies them in one call, so a hooks
// file of the wrong shape stops it before either is written. It takes out the companion's earlier
// hooks before adding the current one, which keeps a repeated install from piling up entries.
// Uninstall handles the files independently and turns read trouble in hooks.json into a note.
void remove_cursor_hooks(Json& value) { (void)remove_companion_hooks(value); }

Result<Sentences> install_cursor(std::string_view key, std::uint16_t port) {
    ASSIGN_OR_RETURN(auto companion, companion_path());
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    const std::string exe = companion.string();
    const fs::path folder = home / ".cursor";
    // This is just the planned change. It is held until the hooks edit is ready too.
    ASSIGN_OR_RETURN(auto mcp,
                     put_mcp_server(folder / "mcp.json", mcp_server_entry(exe, key, port)));

    // hooks.json is read and checked before mcp.json is written.
    const fs::path hooks_path = folder / "hooks.json";
    remove_stale_temp(hooks_path);
    ASSIGN_OR_RETURN(auto doc, read_json_doc(hooks_path));
    Json& value = doc.value;
    auto unexpected = [&](std::string_view why) {
        return fail(fmt::format("{} has an unexpected format: {}", hooks_path.string(), why));
    };
    if (!value.is_object())
        return fail(fmt::format("{} has an unexpected format", hooks_path.string()));
    // A version already in the file is kept, and 1 is filled in only when the key is absent.
    if (!value.contains("version")) value["version"] = 1;
    remove_cursor_hooks(value);
    const std::string path = forward_slashes(exe);
    const std::string command = shell_word(path, path) + " --cursor-reply";
    // This comes after the removal above, so whatever that step leaves, the object and the list
    // are there to append to. The user's other hooks in the list stay ahead of the new entry.
    if (!value.contains("hooks")) value["hooks"] = Json::object();
    Json& hooks = value["hooks"];
    if (!hooks.is_object()) return unexpected("hooks isn't an object");
    if (!hooks.contains("afterAgentResponse")) hooks["afterAgentResponse"] = Json::array();
    Json& list = hooks["afterAgentResponse"];
    if (!list.is_array()) return unexpected("hook list isn't an array");
    Json entry = Json::object();
    entry["command"] = command;
    entry["timeout"] = 10;
    list.push_back(std::move(entry));
    ASSIGN_OR_RETURN(
        auto notes,
        apply_changes({std::move(mcp), FileChange{hooks_path, json_text(value, doc.form), false}}));
    return message_with(
        "Cursor will read its replies and can speak when you ask it to. Restart Cursor to pick "
        "this up.",
        notes);
}

Result<Sentences> uninstall_cursor() {
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    const fs::path folder = home / ".cursor";
    Sentences notes;
    std::vector<FileChange> changes;
    remove_mcp_server(folder / "mcp.json", false, changes, notes);
    const fs::path hooks_path = folder / "hooks.json";
    remove_stale_temp(hooks_path);
    // The check for what is left names "version" as well as "hooks", since install may have added
    // both keys.
    if (auto hooks = read_json_doc(hooks_path, true); !hooks)
        notes.push_back(left_alone(hooks.error()));
    else if (remove_companion_hooks(hooks->value))
        plan_removal(hooks_path, json_text(hooks->value, hooks->form),
                     bare(hooks->value, {"version", "hooks"}), changes, notes);
    RETURN_IF_ERROR(apply_into(changes, notes));
    return notes;
}

AgentLink cursor_link() {
    AgentLink link;
    auto home = agent_home_dir();
    if (!home) return link;
    // The two files are read separately, so a missing one clears just its own flag.
    auto mcp = read_json_file(*home / ".cursor" / "mcp.json");
    link.tool = mcp && has_value_at(*mcp, "mcpServers", "quenlo");
    auto hooks = read_json_file(*home / ".cursor" / "hooks.json");
    link.replies = hooks && hook_has_companion(*hooks, "afterAgentResponse");
    return link;
}

bool cursor_installed() {
    auto home = agent_home_dir();
    return home && is_folder(*home / ".cursor");
}

}  // namespace quenlo
