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

// What a user does about a missing companion, said after `companion_path`'s error.
inline constexpr const char* kGetTheCompanion =
    "Build it with \u201ccmake --build build --target quenlo-say\u201d, or install the program "
    "again.";

// The same beside `exe`, for tests and for callers that know the executable.
Result<std::filesystem::path> companion_path_beside(const std::filesystem::path& exe);

}  // namespace quenlo
