#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "ovractl/GreeterClient.h"
#include "ovractl/Options.h"
#include "ovractl/Progress.h"

namespace ovractl {

/// What a command handler works with: the global options of the run, the command's own options
/// that were given, the output streams, the stop token (Ctrl+C) and the gRPC client, created on
/// first use.
class Context {
public:
    using Values = std::map<std::string, std::string, std::less<>>;

    Context(const Options& opts, std::ostream& outStream, std::ostream& errStream,
            std::stop_token stopToken, Values values = {}, bool outIsTerminal = false)
        : options(opts),
          out(outStream),
          err(errStream),
          stop(std::move(stopToken)),
          terminal(outIsTerminal),
          values_(std::move(values)) {}

    GreeterClient& Client();

    /// The value given to one of the command's options ("--backup"), or nothing when it was
    /// not given. Only names the command declares in its table entry can be given.
    std::optional<std::string> Option(std::string_view name) const;
    /// Whether one of the command's flags ("--force") was given.
    bool Flag(std::string_view name) const;
    /// The option's value as a whole number from `min` to `max`: nothing when not given, a
    /// usage error (exit status 2) naming the option when it is not such a number.
    common::Result<std::optional<std::int64_t>> OptionInt(
        std::string_view name, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
        std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    /// The option's value as a positive number of seconds (fractions allowed), like OptionInt.
    common::Result<std::optional<std::chrono::milliseconds>> OptionSeconds(
        std::string_view name) const;
    /// The option's value as a TCP port (1 to 65535), like OptionInt.
    common::Result<std::optional<std::uint16_t>> OptionPort(std::string_view name) const;

    /// The progress bar of a transfer on `out`: drawn when `out` is a terminal and the
    /// transfer has taken longer than a second; see Progress.
    Progress TransferProgress(std::string label,
                              std::chrono::milliseconds after = kProgressDelay) const {
        return Progress(out, std::move(label), terminal, after);
    }

    const Options& options;
    std::ostream& out;
    std::ostream& err;
    std::stop_token stop;
    const bool terminal;  // `out` is a terminal: progress may be drawn on it

private:
    Values values_;
    std::unique_ptr<GreeterClient> client_;
};

/// A handler gets the command's positional arguments (their number already checked against
/// the table). An error of kind InvalidArgument is a usage error (exit status 2), any other a
/// failure (exit status 1).
using Handler = std::function<common::Status(Context&, std::span<const std::string>)>;

/// For Command::maxArgs: any number of arguments.
inline constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

/// One entry of the command table: adding a command is adding an entry.
struct Command {
    std::string_view name;
    std::string_view args;     // as the usage line shows them, e.g. "<byte> [json]"
    std::string_view summary;  // one line for the overview
    std::string_view details;  // the command's own --help text
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;               // kAnyNumber for no bound
    std::vector<OptionSpec> options = {};  // the command's own options, in the order of its help
    Handler handler;
};

/// The command table, in the order the help shows it: the commands of every area, joined once.
const std::vector<Command>& Commands();

/// The commands of each area, each defined in a source file of its own (<Area>Commands.cpp) and
/// joined by Commands().
std::vector<Command> LinkCommands();     // the gRPC calls, raw requests, followers
std::vector<Command> TuningCommands();   // TuningCommands.cpp
std::vector<Command> LiveCommands();     // LiveCommands.cpp
std::vector<Command> AdminCommands();    // AdminCommands.cpp
std::vector<Command> GeneralCommands();  // session and help, last in the overview

/// The requests of the `session` command, in order: each is a command line of this program.
const std::vector<std::vector<std::string>>& SessionScript();

/// Runs one command line (the arguments after the program name) and returns the exit status:
/// 0 success, 1 failure, 2 usage error. Normal output goes to `out`, errors to `err`;
/// `outIsTerminal` lets commands draw progress on `out`.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop = {}, bool outIsTerminal = false);

}  // namespace ovractl
