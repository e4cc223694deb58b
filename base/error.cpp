#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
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

namespace {

ErrorKind errno_kind(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::missing;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::no_permission;
        case ENOSPC:
        case EDQUOT:
            return ErrorKind::disk_full;
        case EISDIR:
            return ErrorKind::not_regular;
        default:
            return ErrorKind::none;
    }
}

}  // namespace

Error errno_error(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, err)).with_kind(errno_kind(err));
}

Error not_regular_file_error() {
    return Error("not a regular file").with_kind(ErrorKind::not_regular);
}

}  // namespace quenlo
