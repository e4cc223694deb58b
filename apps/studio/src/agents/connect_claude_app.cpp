// The Claude desktop app: the MCP server in claude_desktop_config.json of each folder it uses.
#include <fmt/format.h>

#include <system_error>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/agents/connect_shared.h"

namespace quenlo {

namespace fs = std::filesystem;

// Finds the Claude app's config folders, which may be more than one, and adds or removes the
// companion's MCP server in the config file of each. claude_app_config_dirs is the common source
// of folders: packaged ones come first, then the one under the roaming folder. Install prepares
// one change per folder and passes them on together, while uninstall gathers changes and notes
// before applying them. An empty folder list means the app is absent, which makes install fail but
// leaves uninstall with nothing to do.
std::optional<fs::path> find_packaged_claude_dir(const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (!name.starts_with("Claude_")) return std::nullopt;
    fs::path dir = entry / "LocalCache" / "Roaming" / "Claude";
    if (!is_folder(dir)) return std::nullopt;
    return dir;
}

std::vector<fs::path> claude_app_config_dirs() {
    std::optional<fs::path> roaming, local;
    // QUENLO_HOME replaces both lookups, so with it set neither APPDATA nor LOCALAPPDATA is read.
    // Without it, the roaming folder comes from APPDATA, then a non-empty XDG_CONFIG_HOME, then
    // .config under HOME.
    if (auto home = env_value("QUENLO_HOME")) {
        roaming = fs::path(*home) / "AppData" / "Roaming";
        local = fs::path(*home) / "AppData" / "Local";
    } else {
        if (auto v = env_value("APPDATA"))
            roaming = fs::path(*v);
        else if (auto x = env_value("XDG_CONFIG_HOME"); x && !x->empty())
            roaming = fs::path(*x);
        else if (auto h = env_value("HOME"))
            roaming = fs::path(*h) / ".config";
        if (auto v = env_value("LOCALAPPDATA")) local = fs::path(*v);
    }
    std::vector<fs::path> dirs;
    if (local) {
        std::error_code ec;
        // The error code keeps a missing Packages folder from throwing: the loop then doesn't run
        // and the roaming folder is still tried.
        fs::directory_iterator it(*local / "Packages", ec), end;
        for (; !ec && it != end; it.increment(ec))
            if (auto dir = find_packaged_claude_dir(it->path())) dirs.push_back(*dir);
    }
    if (roaming && is_folder(*roaming / "Claude")) dirs.push_back(*roaming / "Claude");
    return dirs;
}

bool claude_app_installed() { return !claude_app_config_dirs().empty(); }

Result<Sentences> install_claude_app(std::string_view key, std::uint16_t port) {
    ASSIGN_OR_RETURN(auto companion, companion_path());
    auto dirs = claude_app_config_dirs();
    if (dirs.empty()) return fail("The Claude app isn't installed on this computer.");
    const Json entry = mcp_server_entry(companion.string(), key, port);
    std::vector<FileChange> changes;
    for (const auto& dir : dirs) {
        // An error here returns before apply_changes, so one config that can't be edited leaves
        // the others unwritten too.
        ASSIGN_OR_RETURN(auto change, put_mcp_server(dir / "claude_desktop_config.json", entry));
        changes.push_back(std::move(change));
    }
    ASSIGN_OR_RETURN(auto notes, apply_changes(changes));
    return message_with(
        "Quit and reopen the Claude app, then ask it to say something in your voice.", notes);
}

Result<Sentences> uninstall_claude_app() {
    Sentences notes;
    std::vector<FileChange> changes;
    for (const auto& dir : claude_app_config_dirs())
        remove_mcp_server(dir / "claude_desktop_config.json", true, changes, notes);
    RETURN_IF_ERROR(apply_into(changes, notes));
    return notes;
}

AgentLink claude_app_link() {
    AgentLink link;
    auto dirs = claude_app_config_dirs();
    if (dirs.empty()) return link;
    // Just the first folder is read, so a packaged app decides the answer when both kinds exist.
    auto config = read_json_file(dirs.front() / "claude_desktop_config.json");
    link.tool = config && has_value_at(*config, "mcpServers", "quenlo");
    return link;
}

}  // namespace quenlo
