#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "ovractl/GreeterClient.h"
#include "ovractl/Options.h"

namespace ovractl {

/// What a command handler works with: the options of the run, the output streams, the stop
/// token (Ctrl+C) and the gRPC client, created on first use.
class Context {
public:
    Context(const Options& opts, std::ostream& outStream, std::ostream& errStream,
            std::stop_token stopToken)
        : options(opts), out(outStream), err(errStream), stop(std::move(stopToken)) {}

    GreeterClient& Client();

    const Options& options;
    std::ostream& out;
    std::ostream& err;
    std::stop_token stop;

private:
    std::unique_ptr<GreeterClient> client_;
};

/// A handler gets the command's positional arguments (their number already checked against
/// the table). An error of kind InvalidArgument is a usage error (exit status 2), any other a
/// failure (exit status 1).
using Handler = std::function<common::Status(Context&, std::span<const std::string>)>;

/// One entry of the command table: adding a command is adding an entry.
struct Command {
    std::string_view name;
    std::string_view args;     // as the usage line shows them, e.g. "<byte> [json]"
    std::string_view summary;  // one line for the overview
    std::string_view details;  // the command's own --help text
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    std::vector<std::string_view> options;  // command-specific options it accepts
    Handler handler;
};

/// The command table, in the order the help shows it.
const std::vector<Command>& Commands();

/// The requests of the `session` command, in order: each is a command line of this program.
const std::vector<std::vector<std::string>>& SessionScript();

/// Runs one command line (the arguments after the program name) and returns the exit status:
/// 0 success, 1 failure, 2 usage error. Normal output goes to `out`, errors to `err`.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop = {});

}  // namespace ovractl
