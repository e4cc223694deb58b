// Random bytes from the system's cryptographically secure source.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace quenlo::platform {

// Fills `out` completely, or fails with the system's message.
Status random_bytes(std::span<std::byte> out);

}  // namespace quenlo::platform
