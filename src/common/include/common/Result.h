#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/Error.h"

namespace common {

/// A value or an error. `Result<void>` (alias `Status`) carries only the error.
/// `Result<Error>` (a queue of errors, say) holds an error as its value; build its failure
/// with `Failure`.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
    template <class U = T>
    requires(!std::is_same_v<U, Error>) Result(Error error)
        : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    /// The failed result, also for T = Error.
    static Result Failure(Error error) { return Result(FailureTag{}, std::move(error)); }

    bool Ok() const { return v_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & {
        assert(Ok());
        return std::get<0>(v_);
    }
    const T& Value() const& {
        assert(Ok());
        return std::get<0>(v_);
    }
    T&& Value() && {
        assert(Ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }
    T& operator*() & { return Value(); }
    const T& operator*() const& { return Value(); }

    const Error& Err() const& {
        assert(!Ok());
        return std::get<1>(v_);
    }
    Error&& Err() && {
        assert(!Ok());
        return std::get<1>(std::move(v_));
    }

    /// The value, or `fallback` when this holds an error.
    T ValueOr(T fallback) const& { return Ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    struct FailureTag {};
    Result(FailureTag, Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), ok_(false) {}  // NOLINT: implicit on purpose

    bool Ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& Err() const {
        assert(!ok_);
        return err_;
    }

private:
    Error err_{ErrorKind::Generic, {}};
    bool ok_ = true;
};

using Status = Result<void>;

/// The success value of a `Status`.
inline Status Ok() { return {}; }

}  // namespace common
