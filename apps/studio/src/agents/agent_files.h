// Shared routines for the files the agents' connections write: where the command-line companion
// lies.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace quenlo {

// The executable suffix of the companion's file name ("" here, ".exe" on Windows).
inline constexpr const char* kExecutableSuffix = "";

// "quenlo-say" beside the running executable; "{} is missing next to the app" with the full path
// when its metadata cannot be read.
Result<std::filesystem::path> companion_path();

// The same beside `exe`, for tests and for callers that know the executable.
Result<std::filesystem::path> companion_path_beside(const std::filesystem::path& exe);

}  // namespace quenlo
