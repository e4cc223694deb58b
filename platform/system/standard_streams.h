// The process's standard input, output and error, read and written on their descriptors.
//
// With g++ 12 every file that includes <iostream> sets up the standard stream objects and the
// classic locale before main, which costs a short-lived program more than its own work; a program
// that uses these functions instead of std::cin, std::cout and std::cerr starts without that.
// Any thread; the three streams are the process's, so callers order their own writes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

// Up to buffer.size() bytes of standard input, as the next read gives them; 0 at its end.
Result<std::size_t> read_standard_input(std::span<char> buffer);

// All of `bytes`, in as few writes as the system allows.
Status write_standard_output(std::string_view bytes);
Status write_standard_error(std::string_view bytes);

}  // namespace quenlo::platform
