// Whole-file reading and writing.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "voice-engine/error.h"

namespace quenlo {

// The whole file; the error is the system's message, without context.
Result<std::string> read_file(const std::filesystem::path& path);
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` under the target's name with its extension replaced by "tmp", then renames that
// file over the target, so the target is never seen half-written. The error is the system's
// message of the write or the rename, without context; the temporary file stays after a failure.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads `file_name` inside every folder of `dir`, in listing order, and keeps the records `parse`
// accepts. Folders without a readable, parseable file are skipped; an unlistable `dir` gives none.
template <class T>
std::vector<T> read_records(const std::filesystem::path& dir, std::string_view file_name,
                            Result<T> (*parse)(std::string_view));

// The contents of `file_name` in every entry of `dir` that has a readable one, in listing order.
std::vector<std::string> read_child_files(const std::filesystem::path& dir, std::string_view file_name);

template <class T>
std::vector<T> read_records(const std::filesystem::path& dir, std::string_view file_name,
                            Result<T> (*parse)(std::string_view)) {
    std::vector<T> out;
    for (const auto& text : read_child_files(dir, file_name))
        if (auto r = parse(text)) out.push_back(std::move(*r));
    return out;
}

// True for a name that stays inside its folder: not empty, no separator or NUL, not "." or "..".
bool safe_file_name(std::string_view name);

// Creates one folder; false when something already has that name.
Result<bool> create_dir_exclusive(const std::filesystem::path& path);

}  // namespace quenlo
