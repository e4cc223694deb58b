/*
 * Plans and applies edits to the JSON config files of other programs. put_mcp_server and the
 * removers don't write the new contents themselves: they describe them as FileChange values, which
 * apply_into later hands over together. The removers share one list of changes and one of notes,
 * so a file that can't be edited adds a note and the caller can go on to the next.
 */
#include "apps/studio/src/agents/connect_shared.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// symlink_status looks at the link itself, where status would follow it to its target. An error
// reads as not a link.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

bool has_value_at(const Json& value, std::string_view a, std::string_view b) {
    if (!value.is_object()) return false;
    auto it = value.find(std::string(a));
    return it != value.end() && it->is_object() && it->contains(std::string(b));
}

// Members are allowed, not required, so {} passes too. Given only mcpServers, {"mcpServers": {}}
// passes and {"mcpServers": {}, "theme": 1} does not.
bool bare(const Json& value, std::initializer_list<std::string_view> members) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        if (std::find(members.begin(), members.end(), key) == members.end()) return false;
        if (key == "version" ? member != Json(1) : !(member.is_object() && member.empty()))
            return false;
    }
    return true;
}

void plan_removal(const fs::path& path, std::string bytes, bool empty,
                  std::vector<FileChange>& changes, Sentences& notes) {
    if (auto ok = check_writable(path); !ok) {
        notes.push_back(left_alone(ok.error()));
        return;
    }
    std::optional<std::string> out(std::move(bytes));
    // A change without bytes removes the file. A symlink keeps its place and gets the remaining
    // bytes, even when nothing of the user's is left.
    if (empty && !is_link(path) && only_ours_ever(path)) out.reset();
    changes.push_back(FileChange{path, std::move(out), false});
}

Status apply_into(const std::vector<FileChange>& changes, Sentences& notes) {
    ASSIGN_OR_RETURN(auto done, apply_changes(changes));
    notes.insert(notes.end(), done.begin(), done.end());
    return {};
}

Result<Sentences> message_with(std::string message, const Sentences& notes) {
    Sentences out = {std::move(message)};
    out.insert(out.end(), notes.begin(), notes.end());
    return out;
}

Json mcp_server_entry(const std::string& exe, std::string_view key, std::uint16_t port) {
    Json entry = Json::object();
    entry["command"] = exe;
    entry["args"] = Json::array({"--mcp"});
    Json envs = Json::object();
    envs["QUENLO_PORT"] = std::to_string(port);
    envs["QUENLO_KEY"] = std::string(key);
    entry["env"] = std::move(envs);
    return entry;
}

Result<FileChange> put_mcp_server(const fs::path& path, const Json& entry) {
    remove_stale_temp(path);
    ASSIGN_OR_RETURN(auto config, read_json_doc(path));
    Json& root = config.value;
    if (!root.is_object()) return fail(fmt::format("{} has an unexpected format", path.string()));
    // Only an absent member is created. One of another type, such as null or a list, is refused
    // below rather than overwritten.
    if (!root.contains("mcpServers")) root["mcpServers"] = Json::object();
    Json& servers = root["mcpServers"];
    if (!servers.is_object())
        return fail(
            fmt::format("{} has an unexpected format: mcpServers isn't an object", path.string()));
    // Replaces an earlier entry whole, so connecting again updates the port and key instead of
    // adding a second entry.
    servers["quenlo"] = entry;
    return FileChange{path, json_text(root, config.form), true};
}

void remove_mcp_server(const fs::path& path, bool drop_empty, std::vector<FileChange>& changes,
                       Sentences& notes) {
    remove_stale_temp(path);
    auto config = read_json_doc(path, true);
    if (!config) {
        notes.push_back(left_alone(config.error()));
        return;
    }
    Json& root = config->value;
    if (!root.is_object()) return;
    auto servers = root.find("mcpServers");
    // With no entry to take out, the file gets neither a change nor a note.
    if (servers == root.end() || !servers->is_object() || !servers->contains("quenlo")) return;
    servers->erase("quenlo");
    if (drop_empty && servers->empty()) root.erase("mcpServers");
    // Both the text and the bare test must see the root after the erasures above.
    plan_removal(path, json_text(root, config->form), bare(root, {"mcpServers"}), changes, notes);
}

// Returns `plain` as given when the path needs no quoting, else the path itself in single quotes.
// A single quote can't stand inside those, so it closes them, adds an escaped quote and reopens
// them: it's becomes 'it'\''s'.
std::string shell_word(std::string_view path, std::string_view plain) {
    const bool safe = std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '/' || c == '+' || c == '-';
    });
    if (safe) return std::string(plain);
    std::string out = "'";
    for (char c : path) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace quenlo
