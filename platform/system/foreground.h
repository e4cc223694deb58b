// The process that owns the window in front.
#pragma once

#include <cstdint>

namespace quenlo::platform {

// The id of the process owning the active window (the window manager's _NET_ACTIVE_WINDOW and
// that window's _NET_WM_PID); 0 when there is no display, no active window or no pid on it.
std::uint32_t foreground_process_id();

}  // namespace quenlo::platform
