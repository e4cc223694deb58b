// Routines shared by the agent set-up that edits other programs' files: the home folder, dated
// backups, JSON files read and written in their own key order, the companion's hook entries, and
// quoting for TOML and YAML.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// QUENLO_HOME, else USERPROFILE, else HOME; "no home folder" when none is set.
Result<std::filesystem::path> agent_home_dir();

// Copies the file to "<name>.quenlo-backup-<unix seconds>" beside it, mode 0600 (it may hold the
// service key); nothing for a file that cannot be examined.
Status backup_file(const std::filesystem::path& path);
Status backup_file(const std::filesystem::path& path, std::uint64_t unix_secs);

// An empty object for a missing or empty file; otherwise the parsed value. No access, text that is
// not UTF-8 (a UTF-16 file) and text that does not parse are errors.
Result<Json> read_json_file(const std::filesystem::path& path);

// Backs the file up, creates its folders and writes the value pretty-printed through a temporary
// file and a rename, keeping the file's mode; through a symbolic link the link's target is
// replaced and the link stays.
Status write_json_file(const std::filesystem::path& path, const Json& value);

// Removes every element whose compact JSON holds "quenlo-say", keeping the order of the rest.
void drop_companion_entries(Json& list);

// Drops the companion's old entries and appends one command hook per (event, matcher).
Status merge_hooks(Json& settings, std::string_view command,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& events);

// Whether "/hooks/<event>" exists and names the companion.
bool hook_has_companion(const Json& value, std::string_view event);

std::string toml_quote(std::string_view text);
std::string yaml_quote(std::string_view text);
// Only the ASCII space counts.
bool has_space(std::string_view text);

}  // namespace quenlo
