// The tuning commands: the live parameter set to and from a JSON file, one gain, one mixer
// cell, presets, the clip indicator and the device's log level.
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CommandSupport.h"
#include "ovractl/Commands.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

using json = nlohmann::ordered_json;

// Command bytes of the request bridge.
constexpr std::uint8_t kParameterSetByte = 1;  // SerialRead: the whole parameter set
constexpr std::uint8_t kPresetByte = 4;        // SerialRead: call, store, delete a preset
constexpr std::uint8_t kLogLevelByte = 5;      // SerialWrite: the device's log level
constexpr std::uint8_t kClipByte = 6;          // SerialRead: the clip indicator

// A whole parameter image takes about this long each way at 115200 baud (22 chunks of
// 200 bytes, three lines a chunk with their pauses).
constexpr std::chrono::milliseconds kFullTransfer{1600};

common::Result<std::int64_t> intArg(std::string_view what, const std::string& text,
                                    std::int64_t min, std::int64_t max) {
    return ParseInt(what, text, min, max);
}

common::Result<double> numberArg(std::string_view what, const std::string& text) {
    const auto v = json::parse(text, nullptr, false);
    if (!v.is_number()) return usage(std::string(what) + " must be a number: " + text);
    return v.get<double>();
}

// Runs one long gRPC call while a bar, drawn only on a terminal and after a second, shows the
// time against what the transfer usually takes; the service reports no progress of its own.
common::Result<std::string> withProgress(Context& ctx, std::string label,
                                         const std::function<common::Result<std::string>()>& call) {
    Progress bar = ctx.TransferProgress(std::move(label));
    auto pending = std::async(std::launch::async, call);
    const auto start = std::chrono::steady_clock::now();
    while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const auto spent = std::chrono::steady_clock::now() - start;
        const auto perMille = std::min<long long>(
            990, 1000 * std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() /
                     kFullTransfer.count());
        bar.Update(static_cast<unsigned>(perMille), "estimated");
    }
    auto reply = pending.get();
    bar.Finish("");
    return reply;
}

// A module request; the service answers it only when it succeeded (else the empty reply).
common::Result<json> moduleRequest(Context& ctx, const json& request) {
    auto reply = ctx.Client().SerialRead(request.dump());
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the request failed (empty reply)");
    auto parsed = json::parse(*reply, nullptr, false);
    if (!parsed.is_object()) return Error("unexpected reply: " + FormatReply(*reply));
    if (parsed.value("rc", 1) != 0) return Error("the device refused: " + FormatReply(*reply));
    return parsed;
}

Status paramsRead(Context& ctx, Args args) {
    auto reply = withProgress(ctx, "reading", [&] {
        return ctx.Client().SerialRead(BuildRequest(kParameterSetByte, {}));
    });
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the parameter set could not be read (empty reply)");
    const auto doc = json::parse(*reply, nullptr, false);
    if (!doc.is_object()) return Error("unexpected reply: " + FormatReply(*reply));
    // Written beside the target and renamed over it, so a failure leaves no half file.
    const std::string tmp = args[0] + ".part";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << doc.dump(2) << "\n";
        if (!f.flush()) return Error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), args[0].c_str()) != 0) return Error("cannot write " + args[0]);
    ctx.out << "parameter set written to " << args[0] << " (" << doc.size() << " modules)\n";
    return common::Ok();
}

Status paramsWrite(Context& ctx, Args args) {
    std::ifstream f(args[0], std::ios::binary);
    if (!f) return Error("cannot read " + args[0]);
    std::stringstream text;
    text << f.rdbuf();
    auto doc = json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return usage(args[0] + " does not hold a JSON object");
    const json request = {{"module", "eq"}, {"method", "set"}, {"type", "write"}, {"body", doc}};
    auto reply =
        withProgress(ctx, "writing", [&] { return ctx.Client().SerialRead(request.dump()); });
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the parameter set was not written (empty reply)");
    ctx.out << FormatReply(*reply) << "\n";
    return common::Ok();
}

Status gainGet(Context& ctx, Args args) {
    auto channel = intArg("channel", args[0], 0, 256);
    if (!channel.Ok()) return channel.Err();
    const json request = {
        {"module", "gain"}, {"method", "get"}, {"type", "read"}, {"body", {{"channel", *channel}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << (*reply)["body"].dump() << "\n";
    return common::Ok();
}

Status gainSet(Context& ctx, Args args) {
    auto channel = intArg("channel", args[0], 0, 256);
    if (!channel.Ok()) return channel.Err();
    auto gain = numberArg("gain", args[1]);
    if (!gain.Ok()) return gain.Err();
    auto pos = ctx.OptionInt("--spk-pos", 0, 15);
    if (!pos.Ok()) return pos.Err();
    auto type = ctx.OptionInt("--spk-type", 0, 15);
    if (!type.Ok()) return type.Err();
    const json param = {{"gain", *gain},
                        {"mute", ctx.Flag("--mute") ? 1 : 0},
                        {"invert", ctx.Flag("--invert") ? 1 : 0},
                        {"spkPos", pos->value_or(0)},
                        {"spkType", type->value_or(0)}};
    const json request = {{"module", "gain"},
                          {"method", "set"},
                          {"type", "write"},
                          {"body", {{"channel", *channel}, {"param", param}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << reply->dump() << "\n";
    return common::Ok();
}

Status mixerSet(Context& ctx, Args args) {
    auto output = intArg("output", args[0], 0, 15);
    if (!output.Ok()) return output.Err();
    auto input = intArg("input", args[1], 0, 21);
    if (!input.Ok()) return input.Err();
    auto level = intArg("level", args[2], -128, 127);
    if (!level.Ok()) return level.Err();
    const json request = {
        {"module", "mixer2"},
        {"method", "set"},
        {"type", "write"},
        {"body", {{"channel", *output}, {"param", {{"input", *input}, {"gain", *level}}}}}};
    auto reply = moduleRequest(ctx, request);
    if (!reply.Ok()) return reply.Err();
    ctx.out << reply->dump() << "\n";
    return common::Ok();
}

Status presetMode(Context& ctx, Args args, const char* type) {
    auto preset = intArg("preset", args[0], 1, 6);
    if (!preset.Ok()) return preset.Err();
    const json body = {{"type", type}, {"preset", *preset}};
    auto reply = ctx.Client().SerialRead(BuildRequest(kPresetByte, body.dump()));
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error(std::string("preset ") + type + " failed (empty reply)");
    const auto parsed = json::parse(*reply, nullptr, false);
    ctx.out << *reply << "\n";
    if (!parsed.is_object() || parsed.value("rc", 1) != 0)
        return Error(std::string("the device refused the preset ") + type);
    return common::Ok();
}

Status clip(Context& ctx, Args) {
    auto reply = ctx.Client().SerialRead(BuildRequest(kClipByte, {}));
    if (!reply.Ok()) return reply.Err();
    ctx.out << *reply << "\n";
    const auto parsed = json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || parsed.value("rc", 1) != 0)
        return Error("the clip status could not be read");
    return common::Ok();
}

Status logLevel(Context& ctx, Args args) {
    auto level = intArg("level", args[0], 0, 255);
    if (!level.Ok()) return level.Err();
    const json body = {{"level", *level}};
    auto st = ctx.Client().SerialWrite(BuildRequest(kLogLevelByte, body.dump()));
    if (!st.Ok()) return st.Err();
    // The service does not report the device's answer to a log-level write.
    ctx.out << "log level " << *level << " sent\n";
    return common::Ok();
}

}  // namespace

std::vector<Command> TuningCommands() {
    return {
        {"params-read",
         "<file>",
         "read the live parameter set into a JSON file",
         "Reads the amplifier's whole active parameter set (command byte 1) and writes the\n"
         "decoded JSON document to <file>. The service also keeps it as DefaultEQ.hex.",
         1,
         1,
         {},
         paramsRead},
        {"params-write",
         "<file>",
         "write a JSON parameter document from a file",
         "Writes the JSON parameter document in <file> to the amplifier (module \"eq\", method\n"
         "\"set\"); the document may hold any subset of the modules.",
         1,
         1,
         {},
         paramsWrite},
        {"gain-get",
         "<channel>",
         "read one output gain",
         "Reads the gain record of output <channel> (256: the main gain).",
         1,
         1,
         {},
         gainGet},
        {"gain-set",
         "<channel> <gain>",
         "write one output gain",
         "Writes the gain of output <channel> (256: the main gain) in dB, one decimal kept.",
         2,
         2,
         {{"--mute", "", "mute the output"},
          {"--invert", "", "invert its polarity"},
          {"--spk-pos", "N", "speaker position code, 0 to 15"},
          {"--spk-type", "N", "speaker type code, 0 to 15"}},
         gainSet},
        {"mixer-set",
         "<output> <input> <level>",
         "write one mixer cell",
         "Sets the level (-128 to 127) with which <input> feeds <output>.",
         3,
         3,
         {},
         mixerSet},
        {"preset-call",
         "<n>",
         "call preset n (1 to 6)",
         "Makes stored preset <n> the live parameter set.",
         1,
         1,
         {},
         [](Context& c, Args a) { return presetMode(c, a, "call"); }},
        {"preset-store",
         "<n>",
         "store the live parameters as preset n",
         "Stores the live parameter set as preset <n>, named \"preset <n>\".",
         1,
         1,
         {},
         [](Context& c, Args a) { return presetMode(c, a, "store"); }},
        {"preset-delete",
         "<n>",
         "delete preset n",
         "Deletes stored preset <n>.",
         1,
         1,
         {},
         [](Context& c, Args a) { return presetMode(c, a, "delete"); }},
        {"clip",
         "",
         "show the clip indicator",
         "Reads the amplifier's clip indicator: {\"rc\":0,\"cliper\":c}.",
         0,
         0,
         {},
         clip},
        {"log-level",
         "<level>",
         "set the amplifier's log level",
         "Sends the log level to the amplifier (SerialWrite, command byte 5).",
         1,
         1,
         {},
         logLevel},
    };
}

}  // namespace ovractl
