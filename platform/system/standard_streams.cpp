/*
 * Wraps read and write on the standard descriptors, repeating calls that a signal interrupted and
 * passing other failures on as errors.
 */
#include "platform/system/standard_streams.h"

#include <unistd.h>

#include <cerrno>

namespace quenlo::platform {
namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno));
        }
        // A pipe may take only a part: when 4096 of 10000 bytes went out, the next pass writes the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::size_t> read_standard_input(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_error(errno));
    }
}

Status write_standard_output(std::string_view bytes) { return write_all(STDOUT_FILENO, bytes); }

Status write_standard_error(std::string_view bytes) { return write_all(STDERR_FILENO, bytes); }

}  // namespace quenlo::platform
