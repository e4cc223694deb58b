// What the five agents' installers, removers and link readers share: environment and path
// tests, the plan of a remover's change, the installers' messages, and the MCP server entry that
// the Claude app and Cursor keep in a JSON file. A disconnect finds the companion's entries by
// their own marks and gives every other byte back as it was, so a user's error elsewhere in the
// file does not stop it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/agents/connect.h"
#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// The environment variable's value, none when it is not set.
std::optional<std::string> env_value(const char* name);

bool is_folder(const std::filesystem::path& p);

std::string forward_slashes(std::string s);

// Whether `value` is an object whose object member `a` holds `b`.
bool has_value_at(const Json& value, std::string_view a, std::string_view b);

// An object holding nothing but what an installer adds to an empty file: the named members, each
// an empty object, and a "version" of 1 when `version` is named too.
bool bare(const Json& value, std::initializer_list<std::string_view> members);

// A remover's change of a file it read: the new bytes, or the file's removal when what is left is
// `empty` and the file did not exist before the program first wrote it. A read-only file is left
// as it was, with a note.
void plan_removal(const std::filesystem::path& path, std::string bytes, bool empty,
                  std::vector<FileChange>& changes, Sentences& notes);

// Makes the changes and adds their notes; an error names its file.
Status apply_into(const std::vector<FileChange>& changes, Sentences& notes);

// An installer's answer: its message, then the notes.
Result<Sentences> message_with(std::string message, const Sentences& notes);

// The companion as an MCP server: the executable with --mcp, the service's port and key.
Json mcp_server_entry(const std::string& exe, std::string_view key, std::uint16_t port);

// The JSON file at `path` with mcpServers.quenlo set, as a change to make.
Result<FileChange> put_mcp_server(const std::filesystem::path& path, const Json& entry);

// Plans the removal of mcpServers.quenlo (and, when `drop_empty`, of an emptied mcpServers); a
// file that cannot be read is left as it was, with a note.
void remove_mcp_server(const std::filesystem::path& path, bool drop_empty,
                       std::vector<FileChange>& changes, Sentences& notes);

}  // namespace quenlo
