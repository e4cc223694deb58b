/*
 * Builds errors from system failures and renders their message chains. errno_error and
 * error_code_error both classify through errno_kind, so a number gets the same kind whichever way
 * it arrives. The kind is set while the chain holds only the system's message, so context added
 * later by callers stays outside what the kind covers.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace quenlo {

// The switch has no default, which lets compiler warnings point out an enumerator without a name;
// the final return serves values outside the enum.
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::none:
            return "none";
        case ErrorKind::missing:
            return "missing";
        case ErrorKind::no_permission:
            return "no_permission";
        case ErrorKind::read_only:
            return "read_only";
        case ErrorKind::disk_full:
            return "disk_full";
        case ErrorKind::not_regular:
            return "not_regular";
        case ErrorKind::damaged_archive:
            return "damaged_archive";
        case ErrorKind::no_program:
            return "no_program";
        case ErrorKind::too_large:
            return "too_large";
        case ErrorKind::unreadable_pdf:
            return "unreadable_pdf";
        case ErrorKind::no_space:
            return "no_space";
        case ErrorKind::download_failed:
            return "download_failed";
        case ErrorKind::download_damaged:
            return "download_damaged";
        case ErrorKind::save_failed:
            return "save_failed";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::foreign_link:
            return "foreign_link";
    }
    return "none";
}

const std::string& Error::message() const {
    // Static because a reference is returned: an error without messages needs an empty string that
    // outlives the call.
    static const std::string kEmpty;
    return chain_.empty() ? kEmpty : chain_.front();
}

std::string Error::chain() const {
    std::string out;
    // Runs outermost first: "open x" over "not a regular file" gives "open x: not a regular file".
    for (const auto& m : chain_) {
        if (!out.empty()) out += ": ";
        out += m;
    }
    return out;
}

// Several numbers may share a kind: ENOTDIR, where a parent in the path is not a folder, counts as
// missing just like ENOENT.
ErrorKind errno_kind(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::missing;
        case EACCES:
        case EPERM:
            return ErrorKind::no_permission;
        case EROFS:
            return ErrorKind::read_only;
        case ENOSPC:
        case EDQUOT:
            return ErrorKind::disk_full;
        case EISDIR:
            return ErrorKind::not_regular;
        default:
            return ErrorKind::none;
    }
}

Error errno_error(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // ENOENT, 2 on Linux, gives "No such file or directory (os error 2)" of kind missing.
    return Error(fmt::format("{} (os error {})", text, err)).with_kind(errno_kind(err));
}

Error error_code_error(const std::error_code& code) {
    // Other categories number their errors independently, so their values must not be looked up as
    // errno numbers.
    const bool errno_number =
        code.category() == std::generic_category() || code.category() == std::system_category();
    return Error(code.message())
        .with_kind(errno_number ? errno_kind(code.value()) : ErrorKind::none);
}

Error not_regular_file_error() {
    return Error("not a regular file").with_kind(ErrorKind::not_regular);
}

}  // namespace quenlo
