#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "ovractl/GreeterClient.h"
#include "ovractl/Options.h"
#include "ovractl/Progress.h"

namespace ovractl {

/// What a command's action works with: the global options of the run, the output streams, the
/// stop token (Ctrl+C) and the gRPC client, created on first use. The command's own arguments
/// and options are typed values bound to its action when the line is parsed.
class Context {
public:
    Context(const Options& opts, std::ostream& outStream, std::ostream& errStream,
            std::stop_token stopToken, bool outIsTerminal = false)
        : options(opts),
          out(outStream),
          err(errStream),
          stop(std::move(stopToken)),
          terminal(outIsTerminal) {}

    GreeterClient& Client();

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
    std::unique_ptr<GreeterClient> client_;
};

/// Every command as it is typed ("status", "preset store"), in the order the help lists them;
/// a command with sub-actions is listed before its sub-actions.
std::vector<std::string> CommandPaths();

/// The requests of the `session` command, in order: each is a command line of this program.
const std::vector<std::vector<std::string>>& SessionScript();

/// Runs one command line (the arguments after the program name) and returns the exit status:
/// 0 success, 1 failure, 2 usage error. Normal output goes to `out`, errors to `err`;
/// `outIsTerminal` lets commands draw progress on `out`.
int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop = {}, bool outIsTerminal = false);

}  // namespace ovractl
