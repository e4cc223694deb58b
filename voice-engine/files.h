// Whole-file reading and writing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "voice-engine/error.h"

namespace quenlo {

// The whole file; the error is the system's message, without context.
Result<std::string> read_file(const std::filesystem::path& path);
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` under the target's name with its extension replaced by "tmp", then renames that
// file over the target, so the target is never seen half-written. The error is the system's
// message of the write or the rename, without context; the temporary file stays after a failure.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// True for a name that stays inside its folder: not empty, no separator or NUL, not "." or "..".
bool safe_file_name(std::string_view name);

// Creates one folder; false when something already has that name.
Result<bool> create_dir_exclusive(const std::filesystem::path& path);

}  // namespace quenlo
