#pragma once

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/Result.h"

namespace ovractl {

/// Where the service's gRPC API listens unless --target says otherwise.
inline constexpr std::string_view kDefaultTarget = "127.0.0.1:5001";
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

/// The global options of one run: they apply to every command, before or after its name.
struct Options {
    std::string target{kDefaultTarget};
    std::chrono::milliseconds timeout = kDefaultTimeout;  // every gRPC call and connection
    bool help = false;
};

/// A command line taken apart: global options, the command as typed (its words joined by a
/// blank, "preset store"; empty when none was given), its positional arguments in order as
/// given and the command's own options that were given.
struct Invocation {
    Options options;
    std::string command;
    std::vector<std::string> args;
    /// By option name ("--port"): the value given, an empty text for a flag. Given twice, the
    /// last one counts.
    std::map<std::string, std::string, std::less<>> values;
};

/// Parses the arguments after the program name against ovractl's commands without running
/// any. Global options may stand before or after the command, a command's own options after
/// it; both as "--name value" or "--name=value". "--" ends the options. Every value is checked
/// (numbers, ranges, files). Fails with ErrorKind::InvalidArgument and a text that names the
/// bad option or value; an unknown command name is not an error here (the caller names it).
common::Result<Invocation> ParseArgs(std::span<const std::string> args);

/// The one number reader of the program: a whole number in decimal or, with "0x", in
/// hexadecimal ("-12", "0x0a", "010" is ten), or for floating-point types a finite decimal
/// number ("-3.5", "1e3"). Nothing when the text is not such a number as a whole.
template <class T>
std::optional<T> ReadNumber(std::string_view text) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    T value{};
    if constexpr (std::is_integral_v<T>) {
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            text.remove_prefix(2);
            base = 16;
        }
        // from_chars takes a sign only for signed types, never a '+' and never "-0x".
        if (text.empty() || (base == 16 && text.front() == '-')) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    } else {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        if (!std::isfinite(value)) return std::nullopt;
    }
    return value;
}

/// What a number from `min` to `max` must be, as the error texts and the help say it: "a whole
/// number from 0 to 256", "a whole number greater than 0", "a number".
template <class T>
std::string RangeText(T min, T max) {
    std::string text = std::is_integral_v<T> ? "a whole number" : "a number";
    // Open-ended where the bound is no bound a user meets (a 64-bit maximum, or none at all
    // for floating-point numbers).
    if (max == std::numeric_limits<T>::max() && (sizeof(T) >= 8 || !std::is_integral_v<T>)) {
        if (min == 1 && std::is_integral_v<T>)
            text += " greater than 0";
        else if (min != std::numeric_limits<T>::lowest())
            text += " from " + std::to_string(min) + " up";
    } else {
        text += " from " + std::to_string(min) + " to " + std::to_string(max);
    }
    return text;
}

/// A number from `min` to `max` (ReadNumber); `what` names the argument or option in the error
/// text: "bad value \"x\" for channel: expected a whole number from 0 to 256".
template <class T>
common::Result<T> ParseNumber(std::string_view what, std::string_view text, T min, T max) {
    const auto value = ReadNumber<T>(text);
    if (value && *value >= min && *value <= max) return *value;
    return common::Error(common::ErrorKind::InvalidArgument,
                         "bad value \"" + std::string(text) + "\" for " + std::string(what) +
                             ": expected " + RangeText(min, max));
}

/// A positive number of seconds, fractions allowed, as milliseconds (at least 1); `option`
/// names the option in the error text.
common::Result<std::chrono::milliseconds> ParseSeconds(std::string_view option,
                                                       std::string_view text);

/// A whole number from `min` to `max`; `option` names the option in the error text.
inline common::Result<std::int64_t> ParseInt(std::string_view option, std::string_view text,
                                             std::int64_t min, std::int64_t max) {
    return ParseNumber<std::int64_t>(option, text, min, max);
}

/// A TCP port, 1 to 65535; `option` (may be empty) names the option in the error text.
common::Result<std::uint16_t> ParsePort(std::string_view option, std::string_view text);

/// A "host:port" text split in two; "[::1]:5001" gives the host "::1".
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
/// Fails with ErrorKind::InvalidArgument when the host is empty or the port not 1 to 65535.
common::Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace ovractl
