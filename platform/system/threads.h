// Threads and process-wide limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace quenlo::platform {

// Names the calling thread for debuggers and process lists (at most 15 bytes are kept).
void set_thread_name(const std::string& name);

// Runs `work` on a new thread with a stack of `stack_bytes` and the given name, and waits for it.
// Only a thread that cannot be made is an error.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                std::function<void()> work);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

// This process's id.
std::int64_t process_id();

// Whether the process runs with an installed package's identity (an app container). Linux has no
// such identity, so this is always false here.
bool has_package_identity();

// No core file is written when the process crashes.
void disable_core_dumps();
// Allocations past `bytes` of address space fail instead of growing the process further.
void limit_address_space(std::uint64_t bytes);

// The short name of a signal ("SEGV"), or "?".
std::string signal_name(int signal);

}  // namespace quenlo::platform
