// Threads and process-wide limits.
#pragma once

#include <cstdint>
#include <string>

namespace quenlo::platform {

// Names the calling thread for debuggers and process lists (at most 15 bytes are kept).
void set_thread_name(const std::string& name);

// No core file is written when the process crashes.
void disable_core_dumps();
// Allocations past `bytes` of address space fail instead of growing the process further.
void limit_address_space(std::uint64_t bytes);

// The short name of a signal ("SEGV"), or "?".
std::string signal_name(int signal);

}  // namespace quenlo::platform
