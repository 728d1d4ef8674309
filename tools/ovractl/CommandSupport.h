#pragma once

// What the command files of ovractl share: the command tree they add their commands to, the
// typed arguments and options, the one request helper and the error of a misused command.
// Private to the library: only its own sources include it.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amp/bridge/CommandBytes.h"
#include "common/Result.h"
#include "ovractl/Commands.h"
#include "ovractl/Options.h"

namespace ovractl {

using common::Error;
using common::ErrorKind;
using common::Status;
using Json = nlohmann::ordered_json;
// The command bytes of the service's request bridge, by name: the bridge's own table.
namespace bytes = amp::bridge;

/// A usage error (exit status 2): a command or option given the wrong arguments.
inline Error usage(std::string text) { return Error(ErrorKind::InvalidArgument, std::move(text)); }

/// What a command does once its line is parsed; its typed values are bound in the closure.
using Action = std::function<Status(Context&)>;

/// The commands of one command line as a CLI11 tree. The areas add their commands to it; CLI11
/// checks the words, fills the typed values and calls back the command the line names, which
/// leaves its action here to run.
class CommandTree {
public:
    /// The tree with every command; the global options are bound to `options`.
    explicit CommandTree(Options& options);

    CLI::App& Root() { return *root_; }
    /// The action of the command the parsed line named; empty before a parse or when the line
    /// named none.
    const Action& Chosen() const { return chosen_; }

    /// Adds a command (or a sub-action of one): `summary` for the list of commands, `details`
    /// for its own help.
    CLI::App* Add(CLI::App& parent, std::string name, std::string summary,
                  std::string details = {});
    /// Makes `action` run when the line names `command`.
    void OnRun(CLI::App* command, Action action);
    /// Makes `command` a group of sub-actions ("preset call", "preset store"): one must follow.
    static void NeedsAction(CLI::App* command) { command->require_subcommand(1); }

private:
    std::unique_ptr<CLI::App> root_;
    Action chosen_;
};

/// The command tables of each area, each in a source file of its own (<Area>Commands.cpp).
void AddLinkCommands(CommandTree& tree);     // the gRPC calls, raw requests, followers
void AddTuningCommands(CommandTree& tree);   // TuningCommands.cpp
void AddLiveCommands(CommandTree& tree);     // LiveCommands.cpp
void AddAdminCommands(CommandTree& tree);    // AdminCommands.cpp
void AddPresetCommands(CommandTree& tree);   // PresetCommands.cpp
void AddGeneralCommands(CommandTree& tree);  // session and help, last in the overview

/// Runs one command line against an existing context (the session's steps share its client).
/// A line CLI11 refuses is a usage error.
Status RunLine(Context& ctx, std::span<const std::string> args);

/// The help of the command named by `path` ("preset store") below `root`, or the overview
/// when it is empty; a usage error naming the words when no command has them.
common::Result<std::string> HelpText(const CLI::App& root, std::span<const std::string> path);

/// An argument or option (`name` "channel", or "--count") whose text `parse` checks and
/// converts; the converted value lands in `value` (appended when `value` is a vector: an
/// argument that takes one or more words). A text `parse` refuses is a usage error with its
/// text. `typeName` is what the help shows for the value.
template <class V, class Parse>
CLI::Option* AddParsed(CLI::App* command, const std::string& name, V& value, Parse parse,
                       const std::string& typeName) {
    CLI::Option* option = command->add_option(name)->type_name(typeName);
    if constexpr (requires { value.push_back(*parse(std::string_view())); })
        option->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
    return option
        ->check(CLI::Validator(
            [parse](std::string& text) {
                auto parsed = parse(text);
                return parsed.Ok() ? std::string() : parsed.Err().Text();
            },
            ""))
        ->each([&value, parse](const std::string& text) {
            if constexpr (requires { value.push_back(*parse(text)); })
                value.push_back(*parse(text));
            else
                value = *parse(text);
        });
}

/// A number from `min` to `max` (ParseNumber), decimal or 0x hexadecimal for whole numbers.
template <class T, class V>
CLI::Option* AddNumber(CLI::App* command, const std::string& name, V& value, T min, T max,
                       const std::string& typeName = "N") {
    return AddParsed(
               command, name, value,
               [name, min, max](std::string_view text) {
                   return ParseNumber<T>(name, text, min, max);
               },
               typeName)
        ->description(RangeText(min, max));
}

/// A number of any size and sign (floating point).
template <class T, class V>
CLI::Option* AddNumber(CLI::App* command, const std::string& name, V& value) {
    return AddNumber<T>(command, name, value, std::numeric_limits<T>::lowest(),
                        std::numeric_limits<T>::max(), "X");
}

/// A request envelope: {"method":…,"type":…,"body":…}.
Json Envelope(std::string_view method, std::string_view type, Json body = Json::object());

/// The reply's "rc" when it is a whole number, else 1 (a failure).
std::int64_t RcOf(const Json& reply);

/// The one request helper: sends the command byte followed by the JSON text of `body` (no byte
/// for a module request, which the service routes by its "module") with SerialRead and returns
/// the reply parsed as a JSON object. Errors: the call's own; `emptyReply` when the service
/// answers no bytes; "unexpected reply: …" when the reply is no JSON object.
common::Result<Json> Ask(Context& ctx, std::optional<std::uint8_t> byte, const Json& body,
                         std::string_view emptyReply = "the service gave no reply (empty reply)");

}  // namespace ovractl
