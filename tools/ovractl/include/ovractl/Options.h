#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace ovractl {

/// Where the service's gRPC API listens unless --target says otherwise.
inline constexpr std::string_view kDefaultTarget = "127.0.0.1:5001";
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

/// The options of one run. Global options (--target, --timeout, --help) apply to every
/// command; the follower bounds (--port, --count, --seconds) only to the commands that list them.
struct Options {
    std::string target{kDefaultTarget};
    std::chrono::milliseconds timeout = kDefaultTimeout;  // every gRPC call and connection
    std::optional<std::uint16_t> port;                    // follower: port instead of the default
    std::optional<std::uint64_t> count;                   // follower: stop after this many
    std::optional<std::chrono::milliseconds> seconds;     // follower: stop after this long
    bool help = false;
};

/// A command line taken apart: options, the command name (empty when none was given) and the
/// command's positional arguments in order.
struct Invocation {
    Options options;
    std::string command;
    std::vector<std::string> args;
    /// The command-specific options that were given (for instance "--port"), so that the
    /// command table can refuse those a command does not take.
    std::vector<std::string> commandOptions;
};

/// Parses the arguments after the program name. Options may stand before or after the command,
/// as "--name value" or "--name=value"; "--" ends the options. Fails with
/// ErrorKind::InvalidArgument and a text that names the bad option or value.
common::Result<Invocation> ParseArgs(std::span<const std::string> args);

/// A "host:port" text split in two; "[::1]:5001" gives the host "::1".
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
/// Fails with ErrorKind::InvalidArgument when the host is empty or the port not 1 to 65535.
common::Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace ovractl
