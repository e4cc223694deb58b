// Routines shared by the agent set-up that edits other programs' files: the home folder, dated
// backups, JSON files read and written in their own key order, the companion's hook entries, and
// quoting for TOML and YAML.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/state/payloads.h"
#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// QUENLO_HOME, else USERPROFILE, else HOME; "no home folder" when none is set.
Result<std::filesystem::path> agent_home_dir();

// Copies the file to "<name>.quenlo-backup-<unix seconds>" beside it, mode 0600 (it may hold the
// service key); nothing for a file that cannot be examined.
Status backup_file(const std::filesystem::path& path);
Status backup_file(const std::filesystem::path& path, std::uint64_t unix_secs);

// Sentences for the user, each translated on its own: an installer's message and its notes, or
// what a remover left alone.
using Sentences = std::vector<std::string>;

// How a text file is written, kept when it is written again: a UTF-8 byte-order mark, CR LF line
// breaks, a line break at the end.
struct TextForm {
    bool bom = false;
    bool crlf = false;
    bool final_newline = false;
};
TextForm text_form_of(std::string_view bytes);
// LF text in the form.
std::string in_form(std::string text, const TextForm& form);

// A configuration file's text without its byte-order mark, and its form.
struct AgentText {
    std::string text;
    TextForm form;
};
// None for a missing file; an error naming the file for one that cannot be read as UTF-8 text.
Result<std::optional<AgentText>> read_agent_text(const std::filesystem::path& path);

// A JSON file's value (an empty object for a missing or empty file), its form and whether it
// exists.
struct JsonFile {
    Json value;
    TextForm form;
    bool exists = false;
};
// Errors name the file: no access, text that is not UTF-8 (a UTF-16 file), text that does not
// parse. A byte-order mark is a parse error unless `allow_bom`, as the removers read.
Result<JsonFile> read_json_doc(const std::filesystem::path& path, bool allow_bom = false);
Result<Json> read_json_file(const std::filesystem::path& path);

// Pretty JSON with two spaces, in the form.
std::string json_text(const Json& value, const TextForm& form);

// Backs the file up, creates its folders and writes the value pretty-printed in the form the file
// had, through a temporary file and a rename, keeping the file's mode; through a symbolic link the
// link's target is replaced and the link stays.
Status write_json_file(const std::filesystem::path& path, const Json& value);

// One planned change of another program's file: its new bytes, or none to remove it.
struct FileChange {
    std::filesystem::path path;
    std::optional<std::string> bytes;
    // It holds the service key: made 0600 (its missing folders 0700), and an existing file that
    // others may read is tightened to its owner.
    bool secret = false;
};

// "<path> is read-only." for an existing file without its owner's write bit.
Status check_writable(const std::filesystem::path& path);

// Checks that every file may be written, then makes each change: backup, folders, temporary file
// and rename (mode kept; a link's target replaced). The result notes each file tightened to its
// owner. Every error names its file.
Result<Sentences> apply_changes(std::span<const FileChange> changes);
// A list written out at the call: its bytes are moved into the list, never copied again.
inline Result<Sentences> apply_changes(std::initializer_list<FileChange> changes) {
    return apply_changes(std::span<const FileChange>(changes.begin(), changes.size()));
}

// Writes one file as apply_changes does.
Status write_agent_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that an edit cut short left: "<name>.quenlo-tmp" beside the file
// (and beside the file a link names) and those of its backups.
void remove_stale_temp(const std::filesystem::path& path);
// Removes "<name>.quenlo-mode.<pid>-<n>.tmp" beside the file (and beside the file a link names),
// left when the program was killed while it noted a file's mode, unless its pid is a live process
// of this program. remove_stale_temp does this too.
void remove_stale_mode_temps(const std::filesystem::path& path);
// The same beside every agent file that holds the service key; run at start.
void remove_stale_agent_mode_temps();

// Whether every backup beside the file names the companion: the file held the companion's entries
// since the program first wrote it (or it has no backups at all), so it did not exist before.
bool only_ours_ever(const std::filesystem::path& path);

// What a remover says of a file it left as it was.
std::string left_alone(const Error& why);

// Removes every element whose compact JSON holds "quenlo-say", keeping the order of the rest.
void drop_companion_entries(Json& list);

// Drops the companion's entries from every list under "hooks" and the lists left empty; true
// when some list lost an entry.
bool remove_companion_hooks(Json& value);

// Drops the companion's old entries and appends one command hook per (event, matcher).
Status merge_hooks(Json& settings, std::string_view command,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& events);

// Whether "/hooks/<event>" exists and names the companion.
bool hook_has_companion(const Json& value, std::string_view event);

// A double-quoted string of TOML or YAML: '"' and '\\' escaped, and control characters and DEL
// as the escapes both take (\n, \u0001).
std::string toml_quote(std::string_view text);
std::string yaml_quote(std::string_view text);
// Only the ASCII space counts.
bool has_space(std::string_view text);

// A hook command's program: the path as `plain` gives it when every byte is one of
// [A-Za-z0-9_./+-], else POSIX single-quoted, since the agents run hook commands through a shell.
std::string shell_word(std::string_view path, std::string_view plain);

// ---- Claude Code: hooks in ~/.claude/settings.json, the MCP server through `claude mcp`.
// Installers answer their message then their notes; removers answer what they left alone (nothing
// when all went).
Result<Sentences> install_claude_code(std::string_view key, std::uint16_t port);
Result<Sentences> uninstall_claude_code();
AgentLink claude_code_link();
Result<std::filesystem::path> claude_code_settings_path();
// `claude` with the arguments, HOME and USERPROFILE set to the agent home, both streams captured,
// at most `claude_cli_time_limit()`. Exit 0 is success; otherwise the error stream (else the
// output) trimmed, and "claude command not found" when it cannot be started. At the limit the
// program and every program it started are killed: "claude took longer than 60 seconds".
Status run_claude_cli(const std::vector<std::string>& args);
// How long a `claude` run may take: 60 s unless a test set another limit.
std::chrono::milliseconds claude_cli_time_limit();
void set_claude_cli_time_limit(std::chrono::milliseconds limit);

// ---- Claude desktop app: the MCP server in claude_desktop_config.json of each folder found.
Result<Sentences> install_claude_app(std::string_view key, std::uint16_t port);
Result<Sentences> uninstall_claude_app();
AgentLink claude_app_link();
bool claude_app_installed();
// Packaged folders (<local>/Packages/Claude_*/LocalCache/Roaming/Claude) first, then
// <roaming>/Claude; each only when it is a folder. Under QUENLO_HOME, <roaming> and <local> are
// its AppData/Roaming and AppData/Local; otherwise APPDATA (else XDG_CONFIG_HOME, else
// ~/.config) and LOCALAPPDATA (none: no packaged folders).
std::vector<std::filesystem::path> claude_app_config_dirs();
std::optional<std::filesystem::path> find_packaged_claude_dir(const std::filesystem::path& entry);

// ---- Codex: notify and [mcp_servers.quenlo] in ~/.codex/config.toml, a hook in hooks.json.
Result<Sentences> install_codex(std::string_view key, std::uint16_t port);
Result<Sentences> uninstall_codex();
AgentLink codex_link();
std::optional<std::size_t> find_notify_line(const std::vector<std::string>& lines);
bool is_codex_mcp_header(std::string_view line);
bool remove_codex_mcp_table(std::vector<std::string>& lines);
std::optional<std::vector<std::string>> parse_toml_string_array(std::string_view text);
std::string toml_string_array(const std::vector<std::string>& words);
std::string codex_hook_command(std::string_view companion);

// ---- Cursor: the MCP server in ~/.cursor/mcp.json, a reply hook in hooks.json.
Result<Sentences> install_cursor(std::string_view key, std::uint16_t port);
Result<Sentences> uninstall_cursor();
AgentLink cursor_link();
bool cursor_installed();
void remove_cursor_hooks(Json& value);

// ---- Hermes Agent: marked lines in config.yaml.
Result<Sentences> install_hermes(std::string_view key, std::uint16_t port);
Result<Sentences> uninstall_hermes();
AgentLink hermes_link();
bool hermes_installed();
std::optional<std::filesystem::path> hermes_config_path();
std::optional<std::filesystem::path> find_hermes_config(
    const std::vector<std::filesystem::path>& folders);
bool hermes_restore_lines(std::vector<std::string>& lines);
void drop_marker_lines(std::vector<std::string>& lines);
bool has_quenlo_marker(std::string_view text, std::string_view needle);
// Whether yaml-cpp reads the first document of the text, and then whether it holds
// mcp_servers.quenlo.command as a scalar and hooks.pre_approval_request and
// hooks.on_human_input_request as sequences, as YAML::Node lookups find them. A refused text is
// "<path> isn't valid YAML (<reason> at line <n>)".
Result<bool> hermes_yaml_holds_companion(const std::string& text,
                                         const std::filesystem::path& path);

// Lines split at LF (a CR before it goes too; a final LF makes no empty line), and joined with LF
// and one final LF.
std::vector<std::string> split_config_lines(std::string_view text);
std::string join_config_lines(const std::vector<std::string>& lines);

}  // namespace quenlo
