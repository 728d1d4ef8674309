// The tuning commands: the live parameter set to and from a JSON file, one gain, one mixer
// cell, presets, the clip indicator and the device's log level.
#include <fstream>
#include <future>
#include <sstream>

#include "CommandSupport.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

// A whole parameter image takes about this long each way at 115200 baud (22 chunks of
// 200 bytes, three lines a chunk with their pauses).
constexpr std::chrono::milliseconds kFullTransfer{1600};

// Runs one long gRPC call while a bar, drawn only on a terminal and after a second, shows the
// time against what the transfer usually takes; the service reports no progress of its own.
common::Result<std::string> withProgress(Context& ctx, std::string label,
                                         const std::function<common::Result<std::string>()>& call) {
    Progress bar = ctx.TransferProgress(std::move(label));
    // The call runs on its own thread so that this one can redraw the bar. GreeterClient takes one
    // caller at a time, so this thread must leave the client alone until the result is in. The
    // future from std::async waits in its destructor, so what the call captured by reference stays
    // valid even if drawing throws.
    auto pending = std::async(std::launch::async, call);
    const auto start = std::chrono::steady_clock::now();
    while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const auto spent = std::chrono::steady_clock::now() - start;
        // The multiplication comes first because the integer division would otherwise give 0 for
        // most of the transfer. 800 ms gives 1000 * 800 / 1600 = 500, shown as 50.0%. The cap of
        // 990 holds a slow transfer at 99.0%, so the bar does not look complete while the call is
        // pending.
        const auto perMille = std::min<long long>(
            990, 1000 * std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() /
                     kFullTransfer.count());
        bar.Update(static_cast<unsigned>(perMille), "estimated");
    }
    // An exception thrown by the call comes out here; the destructor of bar then ends the drawn
    // line.
    auto reply = pending.get();
    // The empty text wipes the bar, so the caller's own message starts on a clear line.
    bar.Finish("");
    return reply;
}

// A module request; the service answers it only when it succeeded (else the empty reply).
common::Result<Json> moduleRequest(Context& ctx, const Json& request) {
    auto reply = Ask(ctx, std::nullopt, request, "the request failed (empty reply)");
    if (!reply.Ok()) return reply.Err();
    // A reply without "rc" counts as refused, because the default is 1.
    if (reply->value("rc", 1) != 0)
        return Error("the device refused: " + FormatReply(reply->dump()));
    return reply;
}

// The empty body makes the request the command byte alone. The reply is checked to be a JSON
// object before the file system is touched, so a failed call or an unreadable reply leaves an
// existing file as it was.
Status paramsRead(Context& ctx, const std::string& file) {
    auto reply = withProgress(ctx, "reading", [&] {
        return ctx.Client().SerialRead(BuildRequest(bytes::kParameterSet, {}));
    });
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the parameter set could not be read (empty reply)");
    // With exceptions off, malformed text gives a discarded value, which is not an object either,
    // so one test covers both cases.
    const auto doc = Json::parse(*reply, nullptr, false);
    if (!doc.is_object()) return Error("unexpected reply: " + FormatReply(*reply));
    // Written beside the target and renamed over it, so a failure leaves no half file.
    const std::string tmp = file + ".part";
    {
        // The enclosing block closes the stream before the rename, which some platforms refuse for
        // an open file. A failed open, write or flush all leave the stream in a failed state, so
        // the one test after the flush catches each of them while the target is still untouched.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << doc.dump(2) << "\n";
        if (!f.flush()) return Error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) return Error("cannot write " + file);
    ctx.out << "parameter set written to " << file << " (" << doc.size() << " modules)\n";
    return common::Ok();
}

Status paramsWrite(Context& ctx, const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return Error("cannot read " + file);
    std::stringstream text;
    text << f.rdbuf();
    auto doc = Json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return usage(file + " does not hold a JSON object");
    // Unlike the read, this request has no command byte in front: the bytes sent are the JSON text
    // itself, beginning with a brace. The document from the file becomes the body unchanged, and
    // its members are not checked here.
    const Json request = {{"module", "eq"}, {"method", "set"}, {"type", "write"}, {"body", doc}};
    auto reply =
        withProgress(ctx, "writing", [&] { return ctx.Client().SerialRead(request.dump()); });
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the parameter set was not written (empty reply)");
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status gainGet(Context& ctx, std::int64_t channel) {
    // The double braces around channel matter: a list of pairs with string keys becomes an object,
    // so channel 3 gives {"channel":3}. With single braces it would become the array
    // ["channel",3].
    const Json request = {
        {"module", "gain"}, {"method", "get"}, {"type", "read"}, {"body", {{"channel", channel}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << (*reply)["body"].dump() << "\n";
    return common::Ok();
}

// The parser writes into these members, and an option left off the command line keeps the default
// given here.
struct GainArgs {
    std::int64_t channel = 0;
    double gain = 0;
    bool mute = false;
    bool invert = false;
    std::int64_t spkPos = 0;
    std::int64_t spkType = 0;
};

// Each field is sent on each call, so an omitted option does not mean "leave as it is": setting
// channel 3 to 1.5 with no options also sends mute 0, invert 0, spkPos 0 and spkType 0. The two
// flags go out as 1 or 0, since a bool would be written as true or false.
Status gainSet(Context& ctx, const GainArgs& a) {
    const Json param = {{"gain", a.gain},
                        {"mute", a.mute ? 1 : 0},
                        {"invert", a.invert ? 1 : 0},
                        {"spkPos", a.spkPos},
                        {"spkType", a.spkType}};
    const Json request = {{"module", "gain"},
                          {"method", "set"},
                          {"type", "write"},
                          {"body", {{"channel", a.channel}, {"param", param}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << reply->dump() << "\n";
    return common::Ok();
}

struct MixerCell {
    std::int64_t output = 0;
    std::int64_t input = 0;
    std::int64_t level = 0;
};

// The names change on the way out: output is sent as "channel" and level as "gain" inside "param".
// Output 2, input 5, level -10 gives channel 2 with a param of input 5 and gain -10.
Status mixerSet(Context& ctx, const MixerCell& cell) {
    const Json request = {
        {"module", "mixer2"},
        {"method", "set"},
        {"type", "write"},
        {"body",
         {{"channel", cell.output}, {"param", {{"input", cell.input}, {"gain", cell.level}}}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << reply->dump() << "\n";
    return common::Ok();
}

// The number-only preset request of the tuning handlers (not the named one of `preset`).
Status presetMode(Context& ctx, std::int64_t preset, const std::string& type) {
    const Json body = {{"type", type}, {"preset", preset}};
    auto reply = ctx.Client().SerialRead(BuildRequest(bytes::kTunePreset, body.dump()));
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("preset " + type + " failed (empty reply)");
    // The raw reply is printed before it is judged, so the user sees the device's answer even when
    // the command then fails. Text that is not a JSON object, or an object without "rc", counts as
    // a refusal.
    const auto parsed = Json::parse(*reply, nullptr, false);
    ctx.out << *reply << "\n";
    if (!parsed.is_object() || parsed.value("rc", 1) != 0)
        return Error("the device refused the preset " + type);
    return common::Ok();
}

// An empty reply has no message of its own here: it prints a blank line, does not parse and ends
// in the error below.
Status clip(Context& ctx) {
    auto reply = ctx.Client().SerialRead(BuildRequest(bytes::kClipStatus, {}));
    if (!reply.Ok()) return reply.Err();
    ctx.out << *reply << "\n";
    const auto parsed = Json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || parsed.value("rc", 1) != 0)
        return Error("the clip status could not be read");
    return common::Ok();
}

Status logLevel(Context& ctx, std::int64_t level) {
    // Level 3 is sent as the command byte followed by {"level":3}. The range is set where the
    // command is registered, not here.
    const Json body = {{"level", level}};
    auto st = ctx.Client().SerialWrite(BuildRequest(bytes::kDeviceLogLevel, body.dump()));
    if (!st.Ok()) return st.Err();
    // The service does not report the device's answer to a log-level write.
    ctx.out << "log level " << level << " sent\n";
    return common::Ok();
}

// A command of one whole-number argument.
void addOneNumber(CommandTree& tree, std::string name, std::string arg, std::int64_t min,
                  std::int64_t max, std::string summary, std::string details,
                  std::function<Status(Context&, std::int64_t)> run) {
    CLI::App* cmd = tree.Add(tree.Root(), std::move(name), std::move(summary), std::move(details));
    // Parsing fills this value after the function has returned, so it cannot be a local. The
    // action holds a copy of the pointer, which keeps the storage alive until the command runs.
    auto value = std::make_shared<std::int64_t>();
    // The limits belong to the parser; the run functions do no range check of their own.
    AddNumber(cmd, arg, *value, min, max)->required();
    tree.OnRun(cmd, [value, run](Context& ctx) { return run(ctx, *value); });
}

}  // namespace

// Registers the syntax, limits and action of each tuning command; nothing is sent until an action
// runs. Arguments live in shared pointers held by the actions, because both parsing and running
// happen after this function has returned. A new command with arguments needs the same
// arrangement.
void AddTuningCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    {
        CLI::App* cmd = tree.Add(
            root, "params-read", "read the live parameter set into a JSON file",
            "Reads the amplifier's whole active parameter set (command byte " +
                std::to_string(bytes::kParameterSet) +
                ") and writes the\ndecoded JSON document to <file>. The service also keeps it as "
                "DefaultEQ.hex.");
        auto file = std::make_shared<std::string>();
        cmd->add_option("file", *file, "the JSON file to write")->required();
        tree.OnRun(cmd, [file](Context& ctx) { return paramsRead(ctx, *file); });
    }
    {
        CLI::App* cmd =
            tree.Add(root, "params-write", "write a JSON parameter document from a file",
                     "Writes the JSON parameter document in <file> to the amplifier "
                     "(module \"eq\", method\n\"set\"); the document may hold any "
                     "subset of the modules.");
        auto file = std::make_shared<std::string>();
        // A missing file is turned down while the line is parsed, before any call is made.
        // paramsWrite still tests its stream, as a file can exist and yet not open for reading.
        cmd->add_option("file", *file, "the JSON document to send")
            ->required()
            ->check(CLI::ExistingFile);
        tree.OnRun(cmd, [file](Context& ctx) { return paramsWrite(ctx, *file); });
    }
    addOneNumber(tree, "gain-get", "channel", 0, 256, "read one output gain",
                 "Reads the gain record of output <channel> (256: the main gain).", gainGet);
    {
        CLI::App* cmd = tree.Add(
            root, "gain-set", "write one output gain",
            "Writes the gain of output <channel> (256: the main gain) in dB, one decimal kept.");
        auto a = std::make_shared<GainArgs>();
        AddNumber<std::int64_t>(cmd, "channel", a->channel, 0, 256)->required();
        AddNumber<double>(cmd, "gain", a->gain)->required();
        cmd->add_flag("--mute", a->mute, "mute the output");
        cmd->add_flag("--invert", a->invert, "invert its polarity");
        AddNumber<std::int64_t>(cmd, "--spk-pos", a->spkPos, 0, 15)
            ->description("speaker position code, 0 to 15");
        AddNumber<std::int64_t>(cmd, "--spk-type", a->spkType, 0, 15)
            ->description("speaker type code, 0 to 15");
        tree.OnRun(cmd, [a](Context& ctx) { return gainSet(ctx, *a); });
    }
    {
        CLI::App* cmd = tree.Add(root, "mixer-set", "write one mixer cell",
                                 "Sets the level (-128 to 127) with which <input> feeds <output>.");
        auto cell = std::make_shared<MixerCell>();
        AddNumber<std::int64_t>(cmd, "output", cell->output, 0, 15)->required();
        AddNumber<std::int64_t>(cmd, "input", cell->input, 0, 21)->required();
        AddNumber<std::int64_t>(cmd, "level", cell->level, -128, 127)->required();
        tree.OnRun(cmd, [cell](Context& ctx) { return mixerSet(ctx, *cell); });
    }
    // One row for each preset command. type serves twice, as the end of the command name and as
    // the "type" value in the request: "call" gives the command preset-call and sends "call".
    // Changing it for the user therefore changes the request too.
    struct PresetMode {
        const char* type;
        const char* summary;
        const char* details;
    };
    for (const PresetMode& mode :
         {PresetMode{"call", "call a preset (1 to 6)",
                     "Makes stored preset <preset> the live parameter set."},
          PresetMode{"store", "store the live parameters as a preset",
                     "Stores the live parameter set as preset <preset>, named \"preset \" and its "
                     "number."},
          PresetMode{"delete", "delete a preset", "Deletes stored preset <preset>."}}) {
        // The action needs its own copy, captured by value: mode refers to an element of a
        // temporary list that is gone after the loop.
        const std::string type = mode.type;
        addOneNumber(tree, "preset-" + type, "preset", 1, 6, mode.summary, mode.details,
                     [type](Context& ctx, std::int64_t n) { return presetMode(ctx, n, type); });
    }
    // With no arguments to hold, clip itself serves as the action.
    tree.OnRun(tree.Add(root, "clip", "show the clip indicator",
                        "Reads the amplifier's clip indicator: {\"rc\":0,\"cliper\":c}."),
               clip);
    addOneNumber(tree, "log-level", "level", 0, 255, "set the amplifier's log level",
                 "Sends the log level to the amplifier (SerialWrite, command byte " +
                     std::to_string(bytes::kDeviceLogLevel) + ").",
                 logLevel);
}

}  // namespace ovractl
