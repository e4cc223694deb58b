// Free disk space of the volume that holds a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quenlo::platform {

// Bytes the calling user may still write on the volume of `folder` (the space kept for the
// administrator is not counted); none when the volume cannot be examined.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// Whether the volume of `folder` is mounted read-only, where nobody, root included, may write;
// none when the volume cannot be examined.
std::optional<bool> read_only_volume(const std::filesystem::path& folder);

}  // namespace quenlo::platform
