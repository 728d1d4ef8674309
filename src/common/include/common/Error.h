#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

/// What kind of failure an error is. Callers branch on the kind, never on the text.
enum class ErrorKind {
    Generic,          // any failure without a more specific kind
    Timeout,          // a response did not arrive in time (RspTimeoutError)
    SesnAlreadyOpen,  // SesnAlreadyOpenError
    SesnClosed,       // SesnClosedError
    Xport,            // XportError: the transport failed
    Mgmt,             // MgmtError: the management layer wraps a lower error
    Closed,           // a queue or object was closed while waiting on it
    Cancelled,        // a stop was requested while waiting
    InvalidArgument,  // input from outside that cannot be used
    Io,               // the operating system refused a read, write or open
};

/// An error value: a kind, a fixed English text and optionally the error it wraps.
/// Cheap to copy; the wrapped error is shared.
class [[nodiscard]] Error {
public:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    explicit Error(std::string text) : Error(ErrorKind::Generic, std::move(text)) {}

    /// Wraps `parent`: the new error has its own kind and text and remembers the cause.
    static Error Wrap(ErrorKind kind, std::string text, Error parent) {
        Error e(kind, std::move(text));
        e.parent_ = std::make_shared<const Error>(std::move(parent));
        return e;
    }

    ErrorKind Kind() const { return kind_; }
    const std::string& Text() const { return text_; }
    /// The wrapped error, or nullptr.
    const Error* Parent() const { return parent_.get(); }

    bool Is(ErrorKind kind) const { return kind_ == kind; }
    bool IsTimeout() const { return kind_ == ErrorKind::Timeout; }

    /// Extra diagnostic text kept with the error (a stack dump, for instance); never shown to
    /// users.
    const std::string& Detail() const { return detail_; }
    Error& WithDetail(std::string detail) {
        detail_ = std::move(detail);
        return *this;
    }

private:
    ErrorKind kind_;
    std::string text_;
    std::string detail_;
    std::shared_ptr<const Error> parent_;
};

}  // namespace common
