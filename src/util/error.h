#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vesk {

enum class ErrorKind { plain, cancelled, deadline };

// A failure travelling up the call chain. Leads added on the way keep the
// original error as cause, so cancellation is found by kind, never by text.
class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::plain)
        : message_(std::move(message)), kind_(kind) {}

    // "lead: cause", keeping the cause attached.
    static Error wrap(std::string_view lead, Error cause);

    static Error cancelled() { return Error("cancelled", ErrorKind::cancelled); }
    static Error deadlineExceeded() { return Error("deadline exceeded", ErrorKind::deadline); }

    const std::string& message() const { return message_; }
    const char* what() const { return message_.c_str(); }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::plain;
    std::shared_ptr<const Error> cause_;
};

// True when the error or any of its causes is a cancellation.
bool isCancelled(const Error& err);
// True when the error or any of its causes is an expired deadline.
bool isDeadline(const Error& err);

// The record of a finished preparation is called Result, so the
// value-or-error type takes this name.
template <typename T = void> using Expected = std::expected<T, Error>;
using Status = Expected<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename... Args> std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// wrapf(cause, "verifying {}", path) -> "verifying path: <cause>"
template <typename... Args> std::unexpected<Error> wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error::wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause)));
}

// The text of errno as a system error message.
Error systemError(int errnum);
Error systemError(std::string_view lead, int errnum);

} // namespace vesk
