// The chain of parent processes, as /proc lists them.
//
// Thread-safe: reads the file system only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quenlo::platform {

// The parent id in the text of /proc/<pid>/stat: the second field after the last ")", since the
// command name between the parentheses may itself hold ") ". None when the text has no such field.
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);

// The parent of a process; none when /proc has no readable entry for it.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// `pid` first, then its parent, the parent's parent and so on, at most `max_ids` in all; the walk
// stops at an id of 0, a process without an entry, or an id already listed.
std::vector<std::uint32_t> process_chain(std::uint32_t pid, std::size_t max_ids);

// Whether `pid` is this process or a running copy of this program of the same user: its
// executable is ours, or it has our name (a copy started before an update of the file). The
// writer named in a temporary file's name is told alive or dead by it.
bool live_process_of_ours(std::uint64_t pid);

}  // namespace quenlo::platform
