// Errors as values: a chain of messages, outermost first.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <system_error>
#include <utility>
#include <vector>

namespace quenlo {

// What a failure means, where the code that meets it can tell. `none` is every other failure,
// told by its messages alone.
//
// The first group are the common causes a person can act on: the kind explains the messages it
// covers, and the user reads a plain sentence of the kind in their place.
//
// The second group tell apart failures that a caller handles differently (a read that stopped at
// its limit, a download to try again). Their messages are already the user's words, so such a
// kind explains none of them (`kind_covers()` is 0) and has no sentence of its own: what the user
// reads is what the same error without the kind would give. Code tests the kind, never the words.
enum class ErrorKind {
    none,
    missing,          // no such file or folder
    no_permission,    // the system refused access
    read_only,        // the disk or folder can only be read
    disk_full,        // no space left on the disk
    not_regular,      // a folder, device or pipe where a file was wanted
    damaged_archive,  // an archive whose contents do not read
    no_program,       // a program to start is not installed

    too_large,         // a read stopped at its byte limit
    unreadable_pdf,    // the PDF library cannot read the document at all
    no_space,          // too little free space for a download to begin
    download_failed,   // a transfer failed; another attempt may work
    download_damaged,  // a downloaded file is not what was asked for
    save_failed,       // a downloaded file could not be stored
    cancelled,         // the caller asked the work to stop
    foreign_link,      // a link another user may have planted, which is not followed
};

// True for the kinds of the first group, which explain the messages they cover.
constexpr bool names_a_cause(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::missing:
        case ErrorKind::no_permission:
        case ErrorKind::read_only:
        case ErrorKind::disk_full:
        case ErrorKind::not_regular:
        case ErrorKind::damaged_archive:
        case ErrorKind::no_program:
            return true;
        default:
            return false;
    }
}

// The kind's name as the page receives it: the enumerator's own name ("disk_full").
std::string_view kind_name(ErrorKind kind);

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
    // How many of the innermost messages the kind explains (0 without a kind that names a cause).
    std::size_t kind_covers() const { return names_a_cause(kind_) ? kind_covers_ : 0; }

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

// The kind an errno number means (`none` for the numbers no kind explains).
ErrorKind errno_kind(int err);
// An error from errno, as the system words it, with the kind the number means.
Error errno_error(int err);
// A system error code in its own words ("No such file or directory"), with the kind its number
// means when it is an errno number.
Error error_code_error(const std::error_code& code);
// "not a regular file", of kind `not_regular`.
Error not_regular_file_error();

// The outermost message of an error, before translation.
inline const std::string& error_text(const Error& e) { return e.message(); }
inline std::string error_chain(const Error& e) { return e.chain(); }

namespace error_macros {
// The error a failed result hands up, under the outer message when there is one.
template <class E>
E passed_up(E e) {
    return e;
}
inline Error passed_up(Error e, std::string outer) {
    return std::move(e).context(std::move(outer));
}
}  // namespace error_macros

}  // namespace quenlo

// Passing a failure up. Each macro evaluates its expression, a `Result<T>` of any T or a `Status`,
// exactly once; on failure the enclosing function, which returns any `Result<U>` or `Status`,
// returns the error with its kind and chain. (Any `std::expected` works the same way, its error
// handed up as it is.) An optional last argument is an outer message for an `Error`'s chain,
// evaluated only on failure:
//
//     RETURN_IF_ERROR(write_file(path, text));
//     RETURN_IF_ERROR(check_regular_file(path), "Couldn't open that file.");
//     ASSIGN_OR_RETURN(auto bytes, read_file(path));
//     ASSIGN_OR_RETURN(book, open_book(path), fmt::format("open {}", path.string()));
//
// ASSIGN_OR_RETURN declares or assigns `lhs` by moving the value out of the result, which must
// therefore be a temporary or `std::move(named)`: the value is never copied. It expands to
// several statements, so it cannot be the body of an `if` without braces; RETURN_IF_ERROR is one
// statement and can. A template argument list with a comma in either expression needs parentheses
// around the expression.
#define RETURN_IF_ERROR(expr, ...)                                                \
    QUENLO_RETURN_IF_ERROR_IMPL(QUENLO_ERROR_CONCAT(quenlo_status_, __COUNTER__), \
                                expr __VA_OPT__(, ) __VA_ARGS__)

#define ASSIGN_OR_RETURN(lhs, expr, ...)                                                \
    QUENLO_ASSIGN_OR_RETURN_IMPL(QUENLO_ERROR_CONCAT(quenlo_result_, __COUNTER__), lhs, \
                                 expr __VA_OPT__(, ) __VA_ARGS__)

#define QUENLO_ERROR_CONCAT_INNER(a, b) a##b
#define QUENLO_ERROR_CONCAT(a, b) QUENLO_ERROR_CONCAT_INNER(a, b)

// A named result stays whole: its error is copied, not moved, out of it.
#define QUENLO_RETURN_IF_ERROR_IMPL(tmp, expr, ...)                                    \
    do {                                                                               \
        if (auto&& tmp = (expr); !tmp)                                                 \
            return std::unexpected(::quenlo::error_macros::passed_up(                  \
                std::forward<decltype(tmp)>(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
    } while (false)

#define QUENLO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                          \
    auto&& tmp = (expr);                                                                           \
    static_assert(!std::is_lvalue_reference_v<decltype(tmp)> &&                                    \
                      !std::is_const_v<std::remove_reference_t<decltype(tmp)>>,                    \
                  "ASSIGN_OR_RETURN moves the value out: pass a temporary or std::move(result)");  \
    if (!tmp)                                                                                      \
        return std::unexpected(                                                                    \
            ::quenlo::error_macros::passed_up(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
    lhs = *std::move(tmp)
