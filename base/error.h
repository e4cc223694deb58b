// Errors as values: a chain of messages, outermost first.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo {

// What a failure means for the user, where the code that meets it can tell: the common causes a
// person can act on. `none` is every other failure, told by its messages alone.
enum class ErrorKind {
    none,
    missing,          // no such file or folder
    no_permission,    // the system refused access
    disk_full,        // no space left on the disk
    not_regular,      // a folder, device or pipe where a file was wanted
    damaged_archive,  // an archive whose contents do not read
    no_program,       // a program to start is not installed
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Adds an outer message: "open x" over "No such file or directory".
    Error&& context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }

    // Marks the error with its kind; the kind explains every message the chain holds now, so
    // outer context added later stays the caller's own words.
    Error&& with_kind(ErrorKind kind) && {
        kind_ = kind;
        kind_covers_ = chain_.size();
        return std::move(*this);
    }
    Error& with_kind(ErrorKind kind) & {
        kind_ = kind;
        kind_covers_ = chain_.size();
        return *this;
    }
    ErrorKind kind() const { return kind_; }
    // How many of the innermost messages the kind explains (0 without a kind).
    std::size_t kind_covers() const { return kind_ == ErrorKind::none ? 0 : kind_covers_; }

    // The outermost message.
    const std::string& message() const;
    // The whole chain joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return chain_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::none;
    std::size_t kind_covers_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// Adds context to a failed result and passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
    if (!r) r.error().context(std::move(message));
    return r;
}

// An error from errno, as the system words it, with the kind the number means.
Error errno_error(int err);
// "not a regular file", of kind `not_regular`.
Error not_regular_file_error();

// The outermost message of an error, before translation.
inline const std::string& error_text(const Error& e) { return e.message(); }
inline std::string error_chain(const Error& e) { return e.chain(); }

}  // namespace quenlo
