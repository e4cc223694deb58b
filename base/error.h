// Errors as values: a chain of messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo {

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

    // The outermost message.
    const std::string& message() const;
    // The whole chain joined by ": ".
    std::string chain() const;
    const std::vector<std::string>& messages() const { return chain_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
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

// An error from errno, as the system words it.
Error errno_error(int err);

// The outermost message of an error, before translation.
inline const std::string& error_text(const Error& e) { return e.message(); }
inline std::string error_chain(const Error& e) { return e.chain(); }

}  // namespace quenlo
