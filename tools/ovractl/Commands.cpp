// The link commands (the gRPC calls, raw requests, the followers), the session and help, and
// what every command shares: the context's client and the request helper.
#include "ovractl/Commands.h"

#include <algorithm>
#include <cctype>

#include "CommandSupport.h"
#include "ovractl/Followers.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

// The version command sends this text as it stands and its help quotes it, so an edit here changes
// both the request and the help.
constexpr std::string_view kVersionRequest = R"({"method":"version","type":"read","body":{}})";

// ---- gRPC commands ----

Status hello(Context& ctx, const std::string& name) {
    auto message = ctx.Client().SayHello(name);
    if (!message.Ok()) return message.Err();
    ctx.out << *message << "\n";
    return common::Ok();
}

Status ports(Context& ctx) {
    auto list = ctx.Client().GetPortList();
    // A failed call is an error, while a call that succeeds with no ports is a normal answer and
    // ends with success.
    if (!list.Ok()) return list.Err();
    if (list->empty()) ctx.out << "(no serial ports)\n";
    for (const auto& port : *list) ctx.out << port << "\n";
    return common::Ok();
}

Status open(Context& ctx) {
    auto st = ctx.Client().SerialOpen();
    // Failure has two layers here: this test covers the gRPC call itself, the next one what the
    // service says about the link.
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

Status close(Context& ctx) {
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

// Prints a verdict followed by the raw reply. A closed link is a valid answer, so the command
// succeeds for it too; a script has to read the output to tell open from closed.
Status status(Context& ctx) {
    auto reply = ctx.Client().SerialRead(BuildRequest(bytes::kLinkStatus, {}));
    if (!reply.Ok()) return reply.Err();
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object
    // and so takes the same error path as a reply without "rc".
    const auto json = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
    const auto rc = json.is_object() ? json.find("rc") : json.end();
    // The end test must come first, because the later tests dereference the iterator. Just the
    // integers 0 and 1 pass: {"rc":2}, {"rc":"0"} and {"rc":true} are all reported as unexpected.
    if (rc == json.end() || !rc->is_number_integer() || (*rc != 0 && *rc != 1))
        return Error("unexpected link status reply: " + FormatReply(*reply));
    // The field is optional. When it is missing or not a boolean the link counts as normal, and
    // the type test before get<bool>() keeps a reply like {"recovery":1} from throwing.
    const auto recovery = json.find("recovery");
    const bool bootLoader =
        recovery != json.end() && recovery->is_boolean() && recovery->get<bool>();
    // "rc" outranks "recovery": {"rc":1,"recovery":true} prints "link closed",
    // {"rc":0,"recovery":true} the recovery text, and {"rc":0} alone "link open".
    ctx.out << (*rc != 0     ? "link closed"
                : bootLoader ? "link open in recovery: the amplifier runs its boot loader, "
                               "update the firmware"
                             : "link open")
            << "\n"
            << *reply << "\n";
    return common::Ok();
}

Status version(Context& ctx) {
    auto reply = ctx.Client().SerialRead(BuildRequest(bytes::kOvraManage, kVersionRequest));
    if (!reply.Ok()) return reply.Err();
    // An empty reply is a failure here, unlike in the read command, which prints it as a result.
    if (reply->empty()) return Error("the service gave no version reply (empty reply)");
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status name(Context& ctx, const std::optional<std::string>& newName) {
    // Absence, not emptiness, selects the query: an empty string that was given on the line still
    // goes to SerialSetName.
    if (!newName) {
        auto current = ctx.Client().SerialGetName();
        if (!current.Ok()) return current.Err();
        ctx.out << (current->empty() ? "(no port name set)" : *current) << "\n";
        return common::Ok();
    }
    auto st = ctx.Client().SerialSetName(*newName);
    if (!st.Ok()) return st.Err();
    if (!st->status) return Error("the service refused the port name: " + st->error);
    ctx.out << "port name set to " << *newName << "\n";
    return common::Ok();
}

// "<byte> [json]", or one argument that is a whole JSON object: a request without command byte.
struct RawArgs {
    std::string byte;
    std::string json;
    // Set from the option's count just before the command runs, so that a JSON argument typed as
    // '' differs from one left out.
    bool hasJson = false;
};

// Turns the typed words into the request for both read and write. For example "10 {}" becomes
// command byte 10 followed by {}, while a lone {"method":"x"} is returned unchanged.
common::Result<std::string> rawRequest(const RawArgs& args) {
    // The lone-JSON form needs the second word to be absent; with two words the first one must
    // parse as a command byte even if it starts with a brace. The empty test guards front().
    if (!args.hasJson && !args.byte.empty() && args.byte.front() == '{') return args.byte;
    auto byte = ParseCommandByte(args.byte);
    if (!byte.Ok()) return byte.Err();
    return BuildRequest(*byte, args.json);
}

// Succeeds for whatever the service replies, including JSON whose "rc" reports a failure, since a
// raw request is shown and not judged.
Status read(Context& ctx, const RawArgs& args) {
    auto request = rawRequest(args);
    if (!request.Ok()) return request.Err();
    auto reply = ctx.Client().SerialRead(*request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status write(Context& ctx, const RawArgs& args) {
    auto request = rawRequest(args);
    if (!request.Ok()) return request.Err();
    auto st = ctx.Client().SerialWrite(*request);
    if (!st.Ok()) return st.Err();
    // Status false is printed and not turned into an error: the service also answers false after
    // it has handled a request, so the flag does not tell success from failure.
    ctx.out << "status " << (st->status ? "true" : "false");
    if (!st->error.empty()) ctx.out << ", " << st->error;
    ctx.out << "\n";
    return common::Ok();
}

// ---- followers ----

struct FollowArgs {
    // An unset port falls back to the follower's default; an unset count or duration is passed on
    // unset.
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> count;
    std::optional<std::chrono::milliseconds> seconds;
};

// Runs when the command runs, because ctx.options.target has its final value only after the line
// is parsed. With target "box:5000" and no --port, the follower gets host "box" and defaultPort;
// the 5000 belongs to the gRPC API and is dropped.
common::Result<FollowTarget> followTarget(const Context& ctx, const FollowArgs& args,
                                          std::uint16_t defaultPort) {
    // The relay and the broker run beside the gRPC API: same host, their own ports.
    auto target = SplitHostPort(ctx.options.target);
    if (!target.Ok()) return target.Err();
    FollowTarget follow;
    follow.host = target->host;
    follow.port = args.port.value_or(defaultPort);
    // The global timeout limits connecting; how long to follow comes from --seconds instead.
    follow.connectTimeout = ctx.options.timeout;
    follow.count = args.count;
    follow.duration = args.seconds;
    return follow;
}

// A follower command with its options: --port, --count, --seconds.
void addFollower(CommandTree& tree, std::string name, std::string summary, std::string details,
                 std::uint16_t defaultPort,
                 std::function<Status(Context&, const FollowTarget&)> follow) {
    CLI::App* cmd = tree.Add(tree.Root(), std::move(name), std::move(summary), std::move(details));
    // The option callbacks write through references into this struct long after this function
    // returns. The action below holds the shared pointer, which keeps the struct alive until then.
    auto args = std::make_shared<FollowArgs>();
    AddParsed(
        cmd, "--port", args->port, [](std::string_view text) { return ParsePort("--port", text); },
        "N")
        ->description("connect to this port instead of the default");
    // The minimum of 1 makes "--count 0" a usage error. The description set here replaces the
    // range text that AddNumber would show.
    AddNumber<std::uint64_t>(cmd, "--count", args->count, 1,
                             std::numeric_limits<std::uint64_t>::max())
        ->description("stop after N (bytes for log, messages for mqtt)");
    AddParsed(
        cmd, "--seconds", args->seconds,
        [](std::string_view text) { return ParseSeconds("--seconds", text); }, "S")
        ->description("stop after S seconds");
    tree.OnRun(cmd, [args, defaultPort, follow](Context& ctx) -> Status {
        auto target = followTarget(ctx, *args, defaultPort);
        if (!target.Ok()) return target.Err();
        return follow(ctx, *target);
    });
}

// ---- session ----

// A command line as a shell would accept it back.
std::string shellText(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty()) text += ' ';
        // An empty argument is not plain, so it prints as '' and does not vanish from the line.
        // The step read, 10, {"a":1} prints as: read 10 '{"a":1}'.
        const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
            // The cast matters: isalnum is undefined for negative values, which a plain char can
            // hold for bytes above 127.
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view("_./:=+-").find(c) != std::string_view::npos;
        });
        if (plain) {
            text += arg;
            continue;
        }
        text += '\'';
        // A shell has no escape inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : arg) text += (c == '\'') ? std::string("'\\''") : std::string(1, c);
        text += '\'';
    }
    return text;
}

// Runs the scripted lines through RunLine with the same context, so they go through the same
// parsing as typed commands and use one client. The script must not contain "session" itself, or
// this would call itself without end.
Status session(Context& ctx) {
    bool first = true;
    for (const auto& step : SessionScript()) {
        if (!first) ctx.out << "\n";
        first = false;
        // Flushed before the step runs, so the reader sees which request is pending while a slow
        // one such as open is waiting.
        ctx.out << "> ovractl " << shellText(step) << "\n" << std::flush;
        // InvalidArgument means the user typed a wrong line and sets exit status 2. Here the line
        // comes from the script, so that kind becomes Generic; other kinds, such as Timeout or
        // Cancelled, pass through unchanged.
        if (auto st = RunLine(ctx, step); !st.Ok())
            return Error::Wrap(st.Err().Kind() == ErrorKind::InvalidArgument ? ErrorKind::Generic
                                                                             : st.Err().Kind(),
                               "session stopped at \"" + shellText(step) + "\": " + st.Err().Text(),
                               st.Err());
        ctx.out << std::flush;
    }
    return common::Ok();
}

// Gives decimal digits, not the character with that code: byte 7 becomes "7". AddGeneralCommands
// compares script words with this same text, so both sides must keep using it.
std::string byteText(std::uint8_t byte) { return std::to_string(byte); }

}  // namespace

// Builds the client on first use, so commands that ask nothing of the service create none. The
// options are read at that moment; changing the target or timeout afterwards has no effect on this
// context.
GreeterClient& Context::Client() {
    if (!client_) client_ = std::make_unique<GreeterClient>(options.target, options.timeout, stop);
    return *client_;
}

// Three pairs that start with a string become a JSON object, and the ordered Json type keeps them
// in this order in the text sent.
Json Envelope(std::string_view method, std::string_view type, Json body) {
    return {{"method", method}, {"type", type}, {"body", std::move(body)}};
}

// Anything but an integer counts as failure: {"rc":0} gives 0 and {"rc":5} gives 5, while {},
// {"rc":"0"} and {"rc":0.0} all give 1.
std::int64_t RcOf(const Json& reply) {
    const auto it = reply.find("rc");
    return it != reply.end() && it->is_number_integer() ? it->get<std::int64_t>() : 1;
}

common::Result<Json> Ask(Context& ctx, std::optional<std::uint8_t> byte, const Json& body,
                         std::string_view emptyReply) {
    const std::string text = body.dump();
    // With a byte the request is that byte and then the JSON; without one the JSON goes alone.
    auto reply = ctx.Client().SerialRead(byte ? BuildRequest(*byte, text) : text);
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error(std::string(emptyReply));
    Json parsed = Json::parse(*reply, nullptr, /*allow_exceptions=*/false);
    // Covers both text that is not JSON and valid JSON of another kind, such as [1]. Callers can
    // therefore look up fields in the result without testing its type first.
    if (!parsed.is_object()) return Error("unexpected reply: " + FormatReply(*reply));
    return parsed;
}

void AddLinkCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    {
        CLI::App* cmd =
            tree.Add(root, "hello", "say hello; the service answers with the name and \"test\"",
                     "Calls SayHello with the name (empty by default) and prints the answer.");
        // Parsing fills this string through a reference and the action reads it later; both need
        // it after this block ends, hence the shared pointer. Without the argument it stays empty.
        auto who = std::make_shared<std::string>();
        cmd->add_option("name", *who, "the name to greet with");
        tree.OnRun(cmd, [who](Context& ctx) { return hello(ctx, *who); });
    }
    tree.OnRun(tree.Add(root, "ports", "list the serial ports the service sees",
                        "Calls GetPortList and prints one port per line."),
               ports);
    tree.OnRun(
        tree.Add(root, "open", "find the amplifier and open the link",
                 "Calls SerialOpen: the service scans the serial ports for the amplifier (twice if "
                 "the\nfirst scan fails). Fails when the link did not open. A scan over many ports "
                 "can take\nlonger than the default deadline: raise it with --timeout."),
        open);
    tree.OnRun(tree.Add(root, "close", "close the link", "Calls SerialClose."), close);
    tree.OnRun(
        tree.Add(root, "status", "show whether the link is open",
                 "Sends the link status request (command byte " + byteText(bytes::kLinkStatus) +
                     ") and prints \"link open\",\n\"link open in recovery\" (the amplifier runs "
                     "its boot loader: only the firmware\nupdate reaches it) or \"link closed\", "
                     "then the reply as received."),
        status);
    tree.OnRun(
        tree.Add(root, "version", "show the service's version",
                 "Sends the service version request (command byte " + byteText(bytes::kOvraManage) +
                     " with\n" + std::string(kVersionRequest) + ") and prints the reply."),
        version);
    {
        CLI::App* cmd = tree.Add(
            root, "name", "show or set the serial port the service uses",
            "Without an argument calls SerialGetName and prints the port name; with one calls\n"
            "SerialSetName. The service's next open scans all ports regardless.");
        auto newName = std::make_shared<std::string>();
        // The option is kept so that the action can ask at run time whether the argument was
        // given. At this point nothing is parsed, and the string alone cannot tell "absent" from
        // "empty".
        const CLI::Option* given =
            cmd->add_option("new-name", *newName, "the port to use from now on");
        tree.OnRun(cmd, [newName, given](Context& ctx) {
            return name(ctx, given->count() > 0 ? std::optional(*newName) : std::nullopt);
        });
    }
    // Both commands take the same arguments, so one loop registers them. Each pass makes its own
    // RawArgs and captures its own copy of the flag, which picks read or write when the command
    // runs.
    for (const bool reads : {true, false}) {
        CLI::App* cmd =
            reads
                ? tree.Add(
                      root, "read", "send a request and print the reply",
                      "Calls SerialRead with the command byte (0-255, or 0x00-0xff) followed by "
                      "the JSON\ntext, sent as typed. A single argument starting with '{' is "
                      "sent alone, as a request\nwithout command byte. The reply is "
                      "pretty-printed when it is JSON, shown as hex when\nit is not text, and as "
                      "\"(empty reply)\" when the service answers with no bytes (a\nrequest it "
                      "did not recognise, or one that failed without a reply text).\nExample: "
                      "ovractl read 10 '{\"method\":\"presetAll\",\"type\":\"read\",\"body\":{}}'")
                : tree.Add(root, "write", "send a request without reply",
                           "Calls SerialWrite with the command byte followed by the JSON text "
                           "and prints the\nreturned status. The service answers status true "
                           "when the request was empty or the\nlink is closed (nothing was "
                           "done), and status false once it handled a request.");
        auto args = std::make_shared<RawArgs>();
        cmd->add_option("byte", args->byte, "the command byte, or a whole JSON request")
            ->required();
        const CLI::Option* json =
            cmd->add_option("json", args->json, "the JSON text after the byte");
        tree.OnRun(cmd, [args, json, reads](Context& ctx) {
            args->hasJson = json->count() > 0;
            return reads ? read(ctx, *args) : write(ctx, *args);
        });
    }
    // The port in the summary is typed by hand and does not follow kLogPort, so the two must be
    // changed together; the same holds for the mqtt command below.
    addFollower(tree, "log", "follow the device log (TCP port 3490)",
                "Connects to the service's device log relay and prints the bytes as they come, "
                "until\nCtrl+C, --count bytes or --seconds. The host is the one of --target. Fails "
                "when the\nrelay closes the connection first.",
                kLogPort, [](Context& ctx, const FollowTarget& follow) {
                    return FollowTcpLog(follow, ctx.out, ctx.stop);
                });
    addFollower(tree, "mqtt", "follow the topic mcu/log on the MQTT broker (port 1883)",
                "Subscribes to \"mcu/log\" on the service's MQTT broker and prints each message as "
                "a\nline, until Ctrl+C, --count messages or --seconds. The host is the one of "
                "--target.\nThe service publishes its banner line once, at start-up: a later "
                "subscriber sees only\nwhat is published after it.",
                kMqttPort, [](Context& ctx, const FollowTarget& follow) {
                    return FollowMqtt(follow, kMqttLogTopic, ctx.out, ctx.stop);
                });
}

void AddGeneralCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    std::string steps;
    // The help lists the steps from the script itself, so the two cannot drift apart. Only the
    // first argument is shown: hello gives "ovractl hello ovractl", open gives "ovractl open", and
    // a read step shows its byte without the JSON.
    for (const auto& step : SessionScript()) {
        steps += "\n  ovractl " + step[0] + (step.size() > 1 ? " " + step[1] : "");
        // A read step must carry a byte as its second word, since it is indexed here. Every byte
        // other than kSmsManage is labelled as the preset list, so a further read step needs a
        // label of its own.
        if (step[0] == "read")
            steps += step[1] == byteText(bytes::kSmsManage) ? " (device information)"
                                                            : " (the preset list)";
    }
    tree.OnRun(tree.Add(root, "session", "demo: hello, open, status, version and device requests",
                        "Runs these steps in order, printing each request and its answer, and "
                        "stops at the\nfirst step that fails:" +
                            steps),
               session);
    CLI::App* cmd = tree.Add(root, "help", "show help for all commands or one",
                             "Prints the overview, or the help of one command.");
    auto words = std::make_shared<std::vector<std::string>>();
    // No word prints the overview, one word a command's help, and two words that of a sub-action
    // such as "preset store".
    cmd->add_option("command", *words, "the command, with its action if it has them")
        ->expected(0, 2);
    // The tree is captured by reference and must outlive the action. Reading it at run time also
    // means that commands added after this one are found.
    tree.OnRun(cmd, [&tree, words](Context& ctx) -> Status {
        auto text = HelpText(tree.Root(), *words);
        if (!text.Ok()) return text.Err();
        ctx.out << *text;
        return common::Ok();
    });
}

const std::vector<std::vector<std::string>>& SessionScript() {
    // Built once on first use and shared from then on, so the returned reference stays valid. Each
    // entry is one command line, already split into words and without the program name.
    static const std::vector<std::vector<std::string>> script{
        {"hello", "ovractl"},
        {"open"},
        {"status"},
        {"version"},
        {"read", byteText(bytes::kSmsManage), R"({"method":"info","type":"read","body":{}})"},
        {"read", byteText(bytes::kPreset2), R"({"method":"presetAll","type":"read","body":{}})"},
    };
    return script;
}

}  // namespace ovractl
