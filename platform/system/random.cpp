#include "platform/system/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quenlo::platform {

Status random_bytes(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Blocks only until the kernel's pool is first initialised; a signal may cut a call short.
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error(errno).context("getrandom"));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace quenlo::platform
