#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace ovractl {

struct Command;

/// Where the service's gRPC API listens unless --target says otherwise.
inline constexpr std::string_view kDefaultTarget = "127.0.0.1:5001";
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

/// One option a command takes, declared as data in its table entry: the parser accepts it after
/// that command, the command's help lists it, the handler reads it back by name.
struct OptionSpec {
    std::string_view name;   // "--backup"
    std::string_view value;  // what the help shows for its value ("FILE"); empty for a flag
    std::string_view help;   // one line for the command's help
};

/// The global options of one run: they apply to every command, before or after its name.
struct Options {
    std::string target{kDefaultTarget};
    std::chrono::milliseconds timeout = kDefaultTimeout;  // every gRPC call and connection
    bool help = false;
};

/// A command line taken apart: global options, the command name (empty when none was given),
/// its positional arguments in order and the command's own options that were given.
struct Invocation {
    Options options;
    std::string command;
    std::vector<std::string> args;
    /// By option name ("--port"): the value given, an empty text for a flag. Given twice, the
    /// last one counts.
    std::map<std::string, std::string, std::less<>> values;
};

/// Parses the arguments after the program name against a command table. Global options may
/// stand before or after the command, a command's own options after it; both as "--name value"
/// or "--name=value". "--" ends the options. Fails with ErrorKind::InvalidArgument and a text
/// that names the bad option or value; an unknown command name is not an error here (the
/// caller names it).
common::Result<Invocation> ParseArgs(std::span<const std::string> args,
                                     const std::vector<Command>& commands);

/// A positive number of seconds, fractions allowed, as milliseconds (at least 1); `option`
/// names the option in the error text.
common::Result<std::chrono::milliseconds> ParseSeconds(std::string_view option,
                                                       std::string_view text);

/// A whole number from `min` to `max`; `option` names the option in the error text.
common::Result<std::int64_t> ParseInt(std::string_view option, std::string_view text,
                                      std::int64_t min, std::int64_t max);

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
