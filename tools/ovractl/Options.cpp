#include "ovractl/Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "CommandSupport.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {

template <class T>
std::optional<T> parseWhole(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view optionName(std::string_view arg) { return arg.substr(0, arg.find('=')); }

bool declares(const Command& cmd, std::string_view option) {
    return std::any_of(cmd.options.begin(), cmd.options.end(),
                       [&](const OptionSpec& declared) { return declared.name == option; });
}

// CLI11's texts begin with the option's name: "--timeout: 1 required TEXT missing",
// "help was given a disallowed flag override". The two that users meet are said in this
// program's words; any other is passed on as CLI11 wrote it.
Error fromCli(const CLI::ParseError& e) {
    const std::string_view text = e.what();
    std::string name(text.substr(0, text.find_first_of(": ")));
    // The flag texts carry the name without its dashes.
    if (!name.starts_with('-')) name.insert(0, name.size() == 1 ? "-" : "--");
    if (text.ends_with(" was given a disallowed flag override"))
        return usage("option " + name + " takes no value");
    if (text.find(" required ") != std::string_view::npos && text.ends_with(" missing"))
        return usage("option " + name + " needs a value");
    return usage(std::string(text));
}

// An option given where its command did not take it: after a command that has no such option,
// before the command that has it, or one that no command has.
Error misplaced(std::string_view option, const Command* cmd, const std::vector<Command>& commands) {
    const std::string name(option);
    if (cmd != nullptr && declares(*cmd, option))
        return usage("option " + name + " of " + std::string(cmd->name) +
                     " goes after the command");
    const bool known = std::any_of(commands.begin(), commands.end(),
                                   [&](const Command& c) { return declares(c, option); });
    if (cmd != nullptr && known) return usage(std::string(cmd->name) + " takes no option " + name);
    return usage("unknown option " + name);
}

// One command of the table as a CLI11 subcommand.
struct Subcommand {
    const Command* command = nullptr;
    CLI::Option* positionals = nullptr;
    std::vector<CLI::Option*> options;  // in the order of command->options
};

}  // namespace

common::Result<std::chrono::milliseconds> ParseSeconds(std::string_view option,
                                                       std::string_view text) {
    auto value = parseWhole<double>(text);
    // A day is far beyond any call or option this tool makes; it also keeps the conversion exact.
    if (!value || !std::isfinite(*value) || *value <= 0 || *value > 86'400)
        return usage("bad value \"" + std::string(text) + "\" for " + std::string(option) +
                     ": expected a number of seconds greater than 0");
    const auto ms = static_cast<std::int64_t>(std::llround(*value * 1000.0));
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

common::Result<std::int64_t> ParseInt(std::string_view option, std::string_view text,
                                      std::int64_t min, std::int64_t max) {
    auto value = parseWhole<std::int64_t>(text);
    if (!value || *value < min || *value > max) {
        std::string range;
        if (max == std::numeric_limits<std::int64_t>::max())
            range = min == 1 ? "greater than 0" : "from " + std::to_string(min) + " up";
        else
            range = "from " + std::to_string(min) + " to " + std::to_string(max);
        return usage("bad value \"" + std::string(text) + "\" for " + std::string(option) +
                     ": expected a whole number " + range);
    }
    return *value;
}

common::Result<std::uint16_t> ParsePort(std::string_view option, std::string_view text) {
    auto value = parseWhole<unsigned>(text);
    if (!value || *value == 0 || *value > 65535)
        return usage("bad port \"" + std::string(text) + "\"" +
                     (option.empty() ? "" : " for " + std::string(option)) +
                     ": expected a number from 1 to 65535");
    return static_cast<std::uint16_t>(*value);
}

common::Result<HostPort> SplitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return usage("\"" + std::string(text) + "\" is not host:port");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return usage("\"" + std::string(text) + "\" has no host");
    auto port = ParsePort({}, text.substr(colon + 1));
    if (!port.Ok()) return port.Err();
    return HostPort{std::string(host), *port};
}

common::Result<Invocation> ParseArgs(std::span<const std::string> args,
                                     const std::vector<Command>& commands) {
    // CLI11 hands a "--" met inside a command back to the program level when the command has no
    // positional argument pending, and the words after it would be read as options again. So
    // the words after the first "--" never reach CLI11: they are the command's arguments as
    // they stand (or the command name and its arguments when no command came before).
    const auto mark = std::find(args.begin(), args.end(), std::string_view("--"));
    std::vector<std::string> front(args.begin(), mark);
    std::vector<std::string> afterMark;
    if (mark != args.end()) afterMark.assign(mark + 1, args.end());

    // CLI11 reads "--name=" as "--name" and would take the next word as its value.
    for (const std::string& arg : front) {
        if (arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1)
            return usage("option " + arg.substr(0, arg.size() - 1) + " needs a value");
    }

    Invocation inv;
    CLI::App app("Talks to the ovra service", "ovractl");
    std::vector<Subcommand> subcommands;
    CLI::Option* target = nullptr;
    CLI::Option* timeout = nullptr;
    try {
        app.set_help_flag();  // the help texts are this program's own (see Commands.cpp)
        app.allow_extras();   // unknown options are named below, in this program's words
        // Once a command is named, every later word is its argument, even one naming a command.
        app.require_subcommand(0, 1);
        target = app.add_option("--target")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        timeout =
            app.add_option("--timeout")->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        app.add_flag("-h,--help", inv.options.help)->disable_flag_override();

        subcommands.reserve(commands.size());
        for (const Command& cmd : commands) {
            CLI::App* sub = app.add_subcommand(std::string(cmd.name));
            sub->set_help_flag();
            sub->allow_extras();
            sub->fallthrough();  // the global options also after the command
            Subcommand entry{&cmd, nullptr, {}};
            // The number of arguments is checked by the command table, with its own texts.
            entry.positionals = sub->add_option("args")
                                    ->expected(0, CLI::detail::expected_max_vector_size)
                                    ->allow_extra_args();
            for (const OptionSpec& declared : cmd.options) {
                CLI::Option* option =
                    declared.value.empty()
                        ? sub->add_flag(std::string(declared.name))->disable_flag_override()
                        : sub->add_option(std::string(declared.name))
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
                entry.options.push_back(option);
            }
            subcommands.push_back(std::move(entry));
        }
    } catch (const CLI::Error& e) {
        // A table entry CLI11 cannot take (a bad or doubled option name): a fault of the
        // program, not of the command line.
        return Error("the command table is broken: " + std::string(e.what()));
    }

    try {
        std::reverse(front.begin(), front.end());  // CLI11 takes its words last first
        app.parse(front);
    } catch (const CLI::ParseError& e) {
        return fromCli(e);
    }

    const Subcommand* chosen = nullptr;
    for (const auto* sub : app.get_subcommands()) {
        for (const auto& entry : subcommands) {
            if (entry.command->name == sub->get_name()) chosen = &entry;
        }
    }
    if (chosen != nullptr) {
        inv.command = std::string(chosen->command->name);
        inv.args = chosen->positionals->results();
        for (std::size_t i = 0; i < chosen->options.size(); ++i) {
            const CLI::Option* option = chosen->options[i];
            if (option->count() == 0) continue;
            const OptionSpec& declared = chosen->command->options[i];
            inv.values[std::string(declared.name)] =
                declared.value.empty() || option->results().empty() ? std::string()
                                                                    : option->results().back();
        }
    }

    // What CLI11 could not place: unknown or misplaced options, and words before the command
    // that name none (the first is then taken as the command, which the caller reports).
    std::vector<std::string> stray;
    for (const std::string& extra : app.remaining(true)) {
        if (extra.size() > 1 && extra[0] == '-')
            return misplaced(optionName(extra), chosen ? chosen->command : nullptr, commands);
        stray.push_back(extra);
    }
    if (!stray.empty()) {
        inv.command = stray.front();
        inv.args.assign(stray.begin() + 1, stray.end());
        inv.values.clear();
    }
    if (inv.command.empty() && !afterMark.empty()) {
        inv.command = afterMark.front();
        afterMark.erase(afterMark.begin());
    }
    inv.args.insert(inv.args.end(), afterMark.begin(), afterMark.end());

    if (target->count() > 0) {
        const std::string& text = target->results().back();
        auto split = SplitHostPort(text);
        if (!split.Ok()) return usage("bad --target: " + split.Err().Text());
        inv.options.target = text;
    }
    if (timeout->count() > 0) {
        auto t = ParseSeconds("--timeout", timeout->results().back());
        if (!t.Ok()) return t.Err();
        inv.options.timeout = *t;
    }
    return inv;
}

}  // namespace ovractl
