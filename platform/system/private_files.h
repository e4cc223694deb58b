// Files only their owner may read: the ones that hold a secret such as the service key.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

// As write_atomic, with the temporary file (and so the target) mode 0600 from its creation on: the
// target is never seen half-written nor readable by others. Each call writes through a temporary
// name of its own, so writers in several processes never mix their bytes; a stale "<stem>.tmp" is
// removed.
Status write_atomic_private(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as a new private file (mode 0600) only where no file is yet: true when this call
// made it, false when the path already held a file (which is left as it is).
Result<bool> create_private(const std::filesystem::path& path, std::string_view bytes);

// As write_atomic_private with the permission bits `mode`, through "<name>.quenlo-tmp" beside the
// target: for files of other programs, whose mode is kept.
Status write_atomic_with_mode(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode);

// The mode a new file of this process gets: 0666 without the bits of the process's umask (read
// without changing it, so other threads never see it altered).
unsigned new_file_mode();

// Sets mode 0600 on a regular file that group or others may reach; a link is not followed. The
// error is the system's message.
Status restrict_to_owner(const std::filesystem::path& path);

// The file's permission bits (links followed); none when it cannot be examined.
std::optional<unsigned> file_mode(const std::filesystem::path& path);

}  // namespace quenlo::platform
