#include "ovractl/Options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace ovractl {
namespace {

using common::Error;
using common::ErrorKind;

Error usage(std::string text) { return Error(ErrorKind::InvalidArgument, std::move(text)); }

struct OptionSpec {
    std::string_view name;
    bool takesValue;
    bool global;  // allowed with every command
};

constexpr std::array kOptions{
    OptionSpec{"--target", true, true},  OptionSpec{"--timeout", true, true},
    OptionSpec{"--help", false, true},   OptionSpec{"-h", false, true},
    OptionSpec{"--port", true, false},   OptionSpec{"--count", true, false},
    OptionSpec{"--seconds", true, false},
};

template <class T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A positive number of seconds, fractions allowed, as milliseconds (at least 1).
common::Result<std::chrono::milliseconds> parseSeconds(std::string_view option,
                                                       std::string_view text) {
    auto value = parseWhole<double>(text);
    // A day is far beyond any call or option this tool makes; it also keeps the conversion exact.
    if (!value || !std::isfinite(*value) || *value <= 0 || *value > 86'400)
        return usage("bad value \"" + std::string(text) + "\" for " + std::string(option) +
                     ": expected a number of seconds greater than 0");
    const auto ms = static_cast<std::int64_t>(std::llround(*value * 1000.0));
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

common::Result<std::uint16_t> parsePort(std::string_view option, std::string_view text) {
    auto value = parseWhole<unsigned>(text);
    if (!value || *value == 0 || *value > 65535)
        return usage("bad port \"" + std::string(text) + "\"" +
                     (option.empty() ? "" : " for " + std::string(option)) +
                     ": expected a number from 1 to 65535");
    return static_cast<std::uint16_t>(*value);
}

common::Status apply(Options& options, std::string_view name, std::string_view value) {
    if (name == "--help" || name == "-h") {
        options.help = true;
    } else if (name == "--target") {
        auto split = SplitHostPort(value);
        if (!split.Ok()) return usage("bad --target: " + split.Err().Text());
        options.target = std::string(value);
    } else if (name == "--timeout") {
        auto t = parseSeconds(name, value);
        if (!t.Ok()) return t.Err();
        options.timeout = *t;
    } else if (name == "--seconds") {
        auto t = parseSeconds(name, value);
        if (!t.Ok()) return t.Err();
        options.seconds = *t;
    } else if (name == "--port") {
        auto p = parsePort(name, value);
        if (!p.Ok()) return p.Err();
        options.port = *p;
    } else if (name == "--count") {
        auto n = parseWhole<std::uint64_t>(value);
        if (!n || *n == 0)
            return usage("bad value \"" + std::string(value) +
                         "\" for --count: expected a whole number greater than 0");
        options.count = *n;
    }
    return common::Ok();
}

}  // namespace

common::Result<HostPort> SplitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return usage("\"" + std::string(text) + "\" is not host:port");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return usage("\"" + std::string(text) + "\" has no host");
    auto port = parsePort({}, text.substr(colon + 1));
    if (!port.Ok()) return port.Err();
    return HostPort{std::string(host), *port};
}

common::Result<Invocation> ParseArgs(std::span<const std::string> args) {
    Invocation inv;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool looksLikeOption = arg.size() > 1 && arg[0] == '-' && arg != "-";
        if (optionsEnded || !looksLikeOption) {
            // Negative numbers are values, not options: a JSON body may be one.
            if (inv.command.empty())
                inv.command = arg;
            else
                inv.args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const auto eq = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, eq);
        const auto option = std::find_if(kOptions.begin(), kOptions.end(),
                                       [&](const OptionSpec& s) { return s.name == name; });
        if (option == kOptions.end()) {
            // "-5" after a command is a value (a negative number), not an unknown option.
            if (!inv.command.empty() && parseWhole<double>(arg)) {
                inv.args.push_back(arg);
                continue;
            }
            return usage("unknown option " + std::string(name));
        }
        std::string_view value;
        if (option->takesValue) {
            if (eq != std::string::npos) {
                value = std::string_view(arg).substr(eq + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return usage("option " + std::string(name) + " needs a value");
            }
        } else if (eq != std::string::npos) {
            return usage("option " + std::string(name) + " takes no value");
        }
        if (auto st = apply(inv.options, name, value); !st.Ok()) return st.Err();
        if (!option->global) inv.commandOptions.emplace_back(name);
    }
    return inv;
}

}  // namespace ovractl
