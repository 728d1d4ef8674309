#include "ovractl/Commands.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CommandSupport.h"
#include "ovractl/Followers.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

// Command bytes of the service's request bridge that this program uses by name.
constexpr std::uint8_t kLinkStatusByte = 3;
constexpr std::uint8_t kServiceManageByte = 9;
constexpr std::string_view kVersionRequest = R"({"method":"version","type":"read","body":{}})";

// ---- gRPC commands ----

Status hello(Context& ctx, Args args) {
    auto message = ctx.Client().SayHello(args.empty() ? std::string() : args[0]);
    if (!message.Ok()) return message.Err();
    ctx.out << *message << "\n";
    return common::Ok();
}

Status ports(Context& ctx, Args) {
    auto list = ctx.Client().GetPortList();
    if (!list.Ok()) return list.Err();
    if (list->empty()) ctx.out << "(no serial ports)\n";
    for (const auto& port : *list) ctx.out << port << "\n";
    return common::Ok();
}

Status open(Context& ctx, Args) {
    auto st = ctx.Client().SerialOpen();
    if (!st.Ok()) return st.Err();
    // The service reports the first scan's error even when its second scan found the device.
    if (!st->status)
        return Error("the link did not open: " +
                     (st->error.empty() ? "no reason given" : st->error));
    ctx.out << "link open";
    if (!st->error.empty()) ctx.out << " (after a first failed scan: " << st->error << ")";
    ctx.out << "\n";
    return common::Ok();
}

Status close(Context& ctx, Args) {
    auto st = ctx.Client().SerialClose();
    if (!st.Ok()) return st.Err();
    if (!st->status)
        return Error("the link did not close: " +
                     (st->error.empty() ? "no reason given" : st->error));
    ctx.out << "link closed";
    if (!st->error.empty()) ctx.out << " (" << st->error << ")";
    ctx.out << "\n";
    return common::Ok();
}

Status status(Context& ctx, Args) {
    auto reply = ctx.Client().SerialRead(BuildRequest(kLinkStatusByte, {}));
    if (!reply.Ok()) return reply.Err();
    const auto json = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
    const auto rc = json.is_object() ? json.find("rc") : json.end();
    if (rc == json.end() || !rc->is_number_integer() || (*rc != 0 && *rc != 1))
        return Error("unexpected link status reply: " + FormatReply(*reply));
    const auto recovery = json.find("recovery");
    const bool bootLoader =
        recovery != json.end() && recovery->is_boolean() && recovery->get<bool>();
    ctx.out << (*rc != 0     ? "link closed"
                : bootLoader ? "link open in recovery: the amplifier runs its boot loader, "
                               "update the firmware"
                             : "link open")
            << "\n"
            << *reply << "\n";
    return common::Ok();
}

Status version(Context& ctx, Args) {
    auto reply = ctx.Client().SerialRead(BuildRequest(kServiceManageByte, kVersionRequest));
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the service gave no version reply (empty reply)");
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status name(Context& ctx, Args args) {
    if (args.empty()) {
        auto current = ctx.Client().SerialGetName();
        if (!current.Ok()) return current.Err();
        ctx.out << (current->empty() ? "(no port name set)" : *current) << "\n";
        return common::Ok();
    }
    auto st = ctx.Client().SerialSetName(args[0]);
    if (!st.Ok()) return st.Err();
    if (!st->status) return Error("the service refused the port name: " + st->error);
    ctx.out << "port name set to " << args[0] << "\n";
    return common::Ok();
}

// "<byte> [json]", or one argument that is a whole JSON object: a request without command byte.
common::Result<std::string> rawRequest(Args args) {
    if (args.size() == 1 && !args[0].empty() && args[0].front() == '{') return args[0];
    auto byte = ParseCommandByte(args[0]);
    if (!byte.Ok()) return byte.Err();
    return BuildRequest(*byte, args.size() > 1 ? std::string_view(args[1]) : std::string_view());
}

Status read(Context& ctx, Args args) {
    auto request = rawRequest(args);
    if (!request.Ok()) return request.Err();
    auto reply = ctx.Client().SerialRead(*request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status write(Context& ctx, Args args) {
    auto request = rawRequest(args);
    if (!request.Ok()) return request.Err();
    auto st = ctx.Client().SerialWrite(*request);
    if (!st.Ok()) return st.Err();
    ctx.out << "status " << (st->status ? "true" : "false");
    if (!st->error.empty()) ctx.out << ", " << st->error;
    ctx.out << "\n";
    return common::Ok();
}

// ---- followers ----

common::Result<FollowTarget> followTarget(const Context& ctx, std::uint16_t defaultPort) {
    // The relay and the broker run beside the gRPC API: same host, their own ports.
    auto target = SplitHostPort(ctx.options.target);
    if (!target.Ok()) return target.Err();
    auto port = ctx.OptionPort("--port");
    if (!port.Ok()) return port.Err();
    auto count = ctx.OptionInt("--count", 1);
    if (!count.Ok()) return count.Err();
    auto seconds = ctx.OptionSeconds("--seconds");
    if (!seconds.Ok()) return seconds.Err();
    FollowTarget follow;
    follow.host = target->host;
    follow.port = port->value_or(defaultPort);
    follow.connectTimeout = ctx.options.timeout;
    if (*count) follow.count = static_cast<std::uint64_t>(**count);
    follow.duration = *seconds;
    return follow;
}

Status log(Context& ctx, Args) {
    auto follow = followTarget(ctx, kLogPort);
    if (!follow.Ok()) return follow.Err();
    return FollowTcpLog(*follow, ctx.out, ctx.stop);
}

Status mqttLog(Context& ctx, Args) {
    auto follow = followTarget(ctx, kMqttPort);
    if (!follow.Ok()) return follow.Err();
    return FollowMqtt(*follow, kMqttLogTopic, ctx.out, ctx.stop);
}

// ---- session ----

const Command* find(std::string_view name) {
    const auto& table = Commands();
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

Status runCommand(Context& ctx, const Command& cmd, Args args) {
    if (args.size() < cmd.minArgs)
        return usage(
            std::string(cmd.name) + " needs " +
            (cmd.minArgs == 1 ? "an argument" : std::to_string(cmd.minArgs) + " arguments") + ": " +
            std::string(cmd.args));
    if (args.size() > cmd.maxArgs)
        return usage("too many arguments for " + std::string(cmd.name) +
                     (cmd.args.empty() ? " (it takes none)" : ": " + std::string(cmd.args)));
    return cmd.handler(ctx, args);
}

// A command line as a shell would accept it back.
std::string shellText(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view("_./:=+-").find(c) != std::string_view::npos;
        });
        if (plain) {
            text += arg;
            continue;
        }
        text += '\'';
        for (char c : arg) text += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

Status session(Context& ctx, Args) {
    bool first = true;
    for (const auto& step : SessionScript()) {
        if (!first) ctx.out << "\n";
        first = false;
        ctx.out << "> ovractl " << shellText(step) << "\n" << std::flush;
        const Command* cmd = find(step.front());
        if (cmd == nullptr) return Error("session: no command " + step.front());
        const std::vector<std::string> args(step.begin() + 1, step.end());
        if (auto st = runCommand(ctx, *cmd, args); !st.Ok())
            return Error::Wrap(st.Err().Kind() == ErrorKind::InvalidArgument ? ErrorKind::Generic
                                                                             : st.Err().Kind(),
                               "session stopped at \"" + shellText(step) + "\": " + st.Err().Text(),
                               st.Err());
        ctx.out << std::flush;
    }
    return common::Ok();
}

// ---- help ----

constexpr std::string_view kGlobalOptions =
    "  --target host:port   address of the service's gRPC API (default 127.0.0.1:5001)\n"
    "  --timeout S          deadline of each call and connection in seconds (default 10)\n"
    "  --help, -h           show help\n";

std::string optionHelp(const OptionSpec& option) {
    std::string head(option.name);
    if (!option.value.empty()) head += " " + std::string(option.value);
    return "  " + head + std::string(head.size() < 19 ? 21 - head.size() : 2, ' ') +
           std::string(option.help) + "\n";
}

std::string usageLine(const Command& cmd) {
    std::string line = "Usage: ovractl [options] " + std::string(cmd.name);
    for (const auto& option : cmd.options) {
        line += " [" + std::string(option.name);
        if (!option.value.empty()) line += " " + std::string(option.value);
        line += "]";
    }
    if (!cmd.args.empty()) line += " " + std::string(cmd.args);
    return line + "\n";
}

std::string overviewHelp() {
    std::ostringstream text;
    text << "Usage: ovractl [options] <command> [args]\n\n"
            "Talks to the ovra service: calls its gRPC API (ovra.Greeter) and follows its\n"
            "device log.\n\nCommands:\n";
    for (const auto& cmd : Commands()) {
        std::string head = std::string(cmd.name);
        if (!cmd.args.empty()) head += " " + std::string(cmd.args);
        text << "  " << head;
        text << std::string(head.size() < 22 ? 22 - head.size() : 1, ' ') << cmd.summary << "\n";
    }
    text << "\nOptions:\n"
         << kGlobalOptions
         << "\n'ovractl <command> --help' describes one command and its own options.\n"
            "Exit status: 0 success, 1 failure, 2 usage error.\n";
    return text.str();
}

std::string commandHelp(const Command& cmd) {
    std::string text = usageLine(cmd) + "\n" + std::string(cmd.details) + "\n";
    if (!cmd.options.empty()) {
        text += "\nOptions of " + std::string(cmd.name) + ":\n";
        for (const auto& option : cmd.options) text += optionHelp(option);
    }
    return text + "\nOptions:\n" + std::string(kGlobalOptions);
}

Status help(Context& ctx, Args args) {
    if (args.empty()) {
        ctx.out << overviewHelp();
        return common::Ok();
    }
    const Command* cmd = find(args[0]);
    if (cmd == nullptr) return usage("unknown command \"" + args[0] + "\"");
    ctx.out << commandHelp(*cmd);
    return common::Ok();
}

int usageError(std::ostream& err, const std::string& text, const Command* cmd = nullptr) {
    err << "ovractl: " << text << "\n";
    if (cmd != nullptr)
        err << usageLine(*cmd) << "Run 'ovractl " << cmd->name << " --help' for details.\n";
    else
        err << "Run 'ovractl --help' for the commands.\n";
    return 2;
}

const std::vector<OptionSpec> kFollowerOptions{
    {"--port", "N", "connect to this port instead of the default"},
    {"--count", "N", "stop after N (bytes for log, messages for mqtt)"},
    {"--seconds", "S", "stop after S seconds"},
};

// The tables of every area, joined in this order.
std::vector<Command> join(std::initializer_list<std::vector<Command>> areas) {
    std::vector<Command> all;
    for (const auto& area : areas) all.insert(all.end(), area.begin(), area.end());
    return all;
}

}  // namespace

GreeterClient& Context::Client() {
    if (!client_) client_ = std::make_unique<GreeterClient>(options.target, options.timeout, stop);
    return *client_;
}

std::optional<std::string> Context::Option(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool Context::Flag(std::string_view name) const { return values_.contains(name); }

common::Result<std::optional<std::int64_t>> Context::OptionInt(std::string_view name,
                                                               std::int64_t min,
                                                               std::int64_t max) const {
    const auto text = Option(name);
    if (!text) return std::optional<std::int64_t>();
    auto value = ParseInt(name, *text, min, max);
    if (!value.Ok()) return value.Err();
    return std::optional<std::int64_t>(*value);
}

common::Result<std::optional<std::chrono::milliseconds>> Context::OptionSeconds(
    std::string_view name) const {
    const auto text = Option(name);
    if (!text) return std::optional<std::chrono::milliseconds>();
    auto value = ParseSeconds(name, *text);
    if (!value.Ok()) return value.Err();
    return std::optional<std::chrono::milliseconds>(*value);
}

common::Result<std::optional<std::uint16_t>> Context::OptionPort(std::string_view name) const {
    const auto text = Option(name);
    if (!text) return std::optional<std::uint16_t>();
    auto value = ParsePort(name, *text);
    if (!value.Ok()) return value.Err();
    return std::optional<std::uint16_t>(*value);
}

const std::vector<Command>& Commands() {
    // One line per area; each area's table lives in a source file of its own.
    static const std::vector<Command> table = join({
        LinkCommands(),
        // Tuning: parameter transfer, gains, mixer, presets, clip status, log level.
        TuningCommands(),
        // Live tuning: biquads, mixer, limiter, delay.
        LiveCommands(),
        // Administration.
        AdminCommands(),
        // Presets and scenes.
        PresetCommands(),
        // Session and help close the overview.
        GeneralCommands(),
    });
    return table;
}

std::vector<Command> LinkCommands() {
    return {
        {"hello",
         "[name]",
         "say hello; the service answers with the name and \"test\"",
         "Calls SayHello with the name (empty by default) and prints the answer.",
         0,
         1,
         {},
         hello},
        {"ports",
         "",
         "list the serial ports the service sees",
         "Calls GetPortList and prints one port per line.",
         0,
         0,
         {},
         ports},
        {"open",
         "",
         "find the amplifier and open the link",
         "Calls SerialOpen: the service scans the serial ports for the amplifier (twice if the\n"
         "first scan fails). Fails when the link did not open. A scan over many ports can take\n"
         "longer than the default deadline: raise it with --timeout.",
         0,
         0,
         {},
         open},
        {"close", "", "close the link", "Calls SerialClose.", 0, 0, {}, close},
        {"status",
         "",
         "show whether the link is open",
         "Sends the link status request (command byte 3) and prints \"link open\",\n"
         "\"link open in recovery\" (the amplifier runs its boot loader: only the firmware\n"
         "update reaches it) or \"link closed\", then the reply as received.",
         0,
         0,
         {},
         status},
        {"version",
         "",
         "show the service's version",
         "Sends the service version request (command byte 9 with\n"
         "{\"method\":\"version\",\"type\":\"read\",\"body\":{}}) and prints the reply.",
         0,
         0,
         {},
         version},
        {"name",
         "[new-name]",
         "show or set the serial port the service uses",
         "Without an argument calls SerialGetName and prints the port name; with one calls\n"
         "SerialSetName. The service's next open scans all ports regardless.",
         0,
         1,
         {},
         name},
        {"read",
         "<byte> [json]",
         "send a request and print the reply",
         "Calls SerialRead with the command byte (0-255, or 0x00-0xff) followed by the JSON\n"
         "text, sent as typed. A single argument starting with '{' is sent alone, as a request\n"
         "without command byte. The reply is pretty-printed when it is JSON, shown as hex when\n"
         "it is not text, and as \"(empty reply)\" when the service answers with no bytes (a\n"
         "request it did not recognise, or one that failed without a reply text).\n"
         "Example: ovractl read 10 '{\"method\":\"presetAll\",\"type\":\"read\",\"body\":{}}'",
         1,
         2,
         {},
         read},
        {"write",
         "<byte> [json]",
         "send a request without reply",
         "Calls SerialWrite with the command byte followed by the JSON text and prints the\n"
         "returned status. The service answers status true when the request was empty or the\n"
         "link is closed (nothing was done), and status false once it handled a request.",
         1,
         2,
         {},
         write},
        {"log", "", "follow the device log (TCP port 3490)",
         "Connects to the service's device log relay and prints the bytes as they come, until\n"
         "Ctrl+C, --count bytes or --seconds. The host is the one of --target. Fails when the\n"
         "relay closes the connection first.",
         0, 0, kFollowerOptions, log},
        {"mqtt", "", "follow the topic mcu/log on the MQTT broker (port 1883)",
         "Subscribes to \"mcu/log\" on the service's MQTT broker and prints each message as a\n"
         "line, until Ctrl+C, --count messages or --seconds. The host is the one of --target.\n"
         "The service publishes its banner line once, at start-up: a later subscriber sees only\n"
         "what is published after it.",
         0, 0, kFollowerOptions, mqttLog},
    };
}

std::vector<Command> GeneralCommands() {
    return {
        {"session",
         "",
         "demo: hello, open, status, version and device requests",
         "Runs these steps in order, printing each request and its answer, and stops at the\n"
         "first step that fails:\n"
         "  ovractl hello ovractl\n  ovractl open\n  ovractl status\n  ovractl version\n"
         "  ovractl read 8 (device information)\n  ovractl read 10 (the preset list)",
         0,
         0,
         {},
         session},
        {"help",
         "[command]",
         "show help for all commands or one",
         "Prints the overview, or the help of one command.",
         0,
         1,
         {},
         help},
    };
}

const std::vector<std::vector<std::string>>& SessionScript() {
    static const std::vector<std::vector<std::string>> script{
        {"hello", "ovractl"},
        {"open"},
        {"status"},
        {"version"},
        {"read", "8", R"({"method":"info","type":"read","body":{}})"},
        {"read", "10", R"({"method":"presetAll","type":"read","body":{}})"},
    };
    return script;
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop, bool outIsTerminal) {
    const auto& table = Commands();
    auto inv = ParseArgs(args, table);
    if (!inv.Ok()) {
        if (!inv.Err().Is(ErrorKind::InvalidArgument)) {
            err << "ovractl: " << inv.Err().Text() << "\n";
            return 1;
        }
        // The usage of the command the line names, if it names one.
        const Command* named = nullptr;
        for (const auto& arg : args) {
            if ((named = find(arg)) != nullptr) break;
        }
        return usageError(err, inv.Err().Text(), named);
    }
    if (inv->command.empty()) {
        if (inv->options.help) {
            out << overviewHelp();
            return 0;
        }
        return usageError(err, "no command given");
    }
    const Command* cmd = find(inv->command);
    if (cmd == nullptr) return usageError(err, "unknown command \"" + inv->command + "\"");
    if (inv->options.help) {
        out << commandHelp(*cmd);
        return 0;
    }
    Context ctx(inv->options, out, err, std::move(stop), std::move(inv->values), outIsTerminal);
    const Status st = runCommand(ctx, *cmd, inv->args);
    out << std::flush;
    if (st.Ok()) return 0;
    if (st.Err().Is(ErrorKind::InvalidArgument)) return usageError(err, st.Err().Text(), cmd);
    err << "ovractl: " << st.Err().Text() << "\n";
    return 1;
}

}  // namespace ovractl
