#pragma once

#include <cstdint>

namespace nmxutil {

/// Where a call was made, taken by default arguments as std::source_location is. The compiler
/// builtins behind it work with every compiler this code is built with, including the one of
/// the fuzzing build, whose standard library has no std::source_location yet.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        return SourceLocation{file, line};
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr std::uint_least32_t line() const noexcept { return line_; }

    const char* file_ = "";
    std::uint_least32_t line_ = 0;
};

}  // namespace nmxutil
