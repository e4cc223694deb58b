#include "base/error.h"

#include <fmt/format.h>

#include <cstring>

namespace quenlo {

const std::string& Error::message() const {
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
}

std::string Error::chain() const {
    std::string out;
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

Error errno_error(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, err));
}

}  // namespace quenlo
