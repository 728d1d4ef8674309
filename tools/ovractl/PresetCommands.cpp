// The preset and scene commands: the preset list (names in UTF-8), reading, calling, storing
// and deleting one preset, and the scene read (with progress, saved to a file) and restore.
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CommandSupport.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint8_t kPresetByte = 10;
constexpr std::uint8_t kSceneByte = 16;
constexpr std::chrono::milliseconds kPollPeriod{200};
// A scene read that shows no progress for this long has stalled.
constexpr std::chrono::seconds kStallBound{120};

/// Sends one request with its command byte; the reply parsed as JSON.
common::Result<Json> request(Context& ctx, std::uint8_t byte, const Json& body) {
    std::string bytes(1, static_cast<char>(byte));
    bytes += body.dump();
    auto reply = ctx.Client().SerialRead(bytes);
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the service did not recognise the request (empty reply)");
    Json doc = Json::parse(*reply, nullptr, false);
    if (doc.is_discarded()) return Error("the reply is not JSON: " + *reply);
    return doc;
}

std::int64_t rcOf(const Json& reply) {
    auto it = reply.find("rc");
    return it != reply.end() && it->is_number_integer() ? it->get<std::int64_t>() : 1;
}

common::Result<int> presetNumber(const std::string& text) {
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 6)
        return usage("preset number must be 1 to 6, not \"" + text + "\"");
    return n;
}

std::string crcText(const Json& crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04llx",
                  static_cast<unsigned long long>(crc.is_number() ? crc.get<std::uint64_t>() : 0));
    return buf;
}

Status presets(Context& ctx, Args) {
    auto reply = request(ctx, kPresetByte,
                         {{"method", "presetAll"}, {"type", "read"}, {"body", Json::object()}});
    if (!reply.Ok()) return reply.Err();
    if (rcOf(*reply) != 0)
        return Error("the preset list could not be read (rc " + std::to_string(rcOf(*reply)) + ")");
    for (const Json& e : (*reply)["body"]["list"]) {
        ctx.out << e.value("preset", 0) << "  ";
        if (!e.value("valid", false)) {
            ctx.out << "(empty)\n";
            continue;
        }
        const std::string name = e.value("name", "");
        ctx.out << (name.empty() ? "(no name)" : name) << "  crc " << crcText(e["crc"]) << "\n";
    }
    return common::Ok();
}

Status preset(Context& ctx, Args args) {
    const std::string& action = args[0];
    auto n = presetNumber(args[1]);
    if (!n.Ok()) return n.Err();
    if (action == "read") {
        if (args.size() > 2) return usage("preset read takes no name");
        auto reply = request(ctx, kPresetByte,
                             {{"method", "preset"}, {"type", "read"}, {"body", {{"preset", *n}}}});
        if (!reply.Ok()) return reply.Err();
        const Json& body = (*reply)["body"];
        ctx.out << "preset " << *n << ": rc " << rcOf(*reply);
        if (body.is_object())
            ctx.out << ", name \"" << body.value("name", "") << "\", crc " << crcText(body["crc"]);
        ctx.out << "\n";
        return rcOf(*reply) == 0 ? Status() : Error("the device refused the read");
    }
    if (action != "call" && action != "store" && action != "delete")
        return usage("preset: the action is read, call, store or delete, not \"" + action + "\"");
    if (action == "store" && args.size() < 3) return usage("preset store needs a name");
    const std::string name = args.size() > 2 ? args[2] : std::string();
    auto reply = request(ctx, kPresetByte,
                         {{"method", "preset"},
                          {"type", "write"},
                          {"body", {{"preset", *n}, {"name", name}, {"action", action}}}});
    if (!reply.Ok()) return reply.Err();
    ctx.out << "preset " << action << " " << *n << ": rc " << rcOf(*reply) << "\n";
    return rcOf(*reply) == 0 ? Status() : Error("the device refused the " + action);
}

Json sceneRequest(std::string method, std::string type) {
    return {{"method", std::move(method)}, {"type", std::move(type)}, {"body", Json::object()}};
}

Status sceneRead(Context& ctx) {
    auto started = request(ctx, kSceneByte, sceneRequest("start", "read"));
    if (!started.Ok()) return started.Err();
    if (rcOf(*started) != 0)
        return Error(
            "the scene read did not start (a scene read is running, or the live "
            "parameters or the preset list could not be read)");

    Progress bar = ctx.TransferProgress("scene read");
    auto lastChange = std::chrono::steady_clock::now();
    int lastDone = -1, tasks = 0;
    for (;;) {
        auto q = request(ctx, kSceneByte, sceneRequest("query", "read"));
        if (!q.Ok()) return q.Err();
        const int progress = q->value("progress", 0), done = q->value("donetasks", 0),
                  num = q->value("numtasks", 0);
        bar.Update(static_cast<unsigned>(std::max(progress, 0)),
                   "preset " + std::to_string(done) + " of " + std::to_string(num));
        tasks = num;
        if (num > 0 && done >= num) break;
        const auto now = std::chrono::steady_clock::now();
        if (done != lastDone) {
            lastDone = done;
            lastChange = now;
        } else if (now - lastChange > kStallBound) {
            return Error("the scene read made no progress for " +
                         std::to_string(kStallBound.count()) + " s");
        }
        // Ctrl+C ends the wait (the job itself runs on in the service).
        for (auto slept = std::chrono::milliseconds(0); slept < kPollPeriod;
             slept += std::chrono::milliseconds(20)) {
            if (ctx.stop.stop_requested()) return Error(ErrorKind::Cancelled, "stopped");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bar.Finish("scene read: " + std::to_string(tasks) + " presets done");

    std::string bytes(1, static_cast<char>(kSceneByte));
    bytes += sceneRequest("dataget", "read").dump();
    auto doc = ctx.Client().SerialRead(bytes);
    if (!doc.Ok()) return doc.Err();
    const auto output = ctx.Option("--output");
    if (!output) {
        ctx.out << *doc << "\n";
        return common::Ok();
    }
    std::ofstream file(*output, std::ios::binary | std::ios::trunc);
    file << *doc;
    file.close();
    if (!file) return Error(ErrorKind::Io, "cannot write " + *output);
    ctx.out << "scene document (" << doc->size() << " bytes) written to " << *output << "\n";
    return common::Ok();
}

Status scene(Context& ctx, Args args) {
    if (args[0] == "read") return sceneRead(ctx);
    if (args[0] == "restore") {
        auto reply = request(ctx, kSceneByte, sceneRequest("restore", "write"));
        if (!reply.Ok()) return reply.Err();
        ctx.out << "scene restore: rc " << rcOf(*reply) << "\n";
        return rcOf(*reply) == 0 ? Status()
                                 : Error(
                                       "the restore failed (no scene read yet, one running, or the "
                                       "write failed)");
    }
    return usage("scene: the action is read or restore, not \"" + args[0] + "\"");
}

}  // namespace

std::vector<Command> PresetCommands() {
    return {
        {"presets",
         "",
         "list the six presets with their names and checksums",
         "Reads the preset list (command byte 10, \"presetAll\") and prints one line per preset:\n"
         "its number, its name in UTF-8 and its checksum, or (empty).",
         0,
         0,
         {},
         presets},
        {"preset",
         "<read|call|store|delete> <1-6> [name]",
         "read, call, store or delete a preset",
         "  ovractl preset read 2          name and checksum of preset 2\n"
         "  ovractl preset call 2          makes preset 2 the live parameter set\n"
         "  ovractl preset store 2 Stage   stores the live set as preset 2 named Stage\n"
         "  ovractl preset delete 2\n"
         "Names are stored as GB18030 in at most 20 bytes (a longer name is cut). Exit status 1\n"
         "when the device refuses.",
         2,
         3,
         {},
         preset},
        {"scene",
         "<read|restore>",
         "read the scene (all presets) or restore the live set",
         "  ovractl scene read [--output FILE]   calls every named preset and reads its\n"
         "      parameters, showing progress; the scene document goes to FILE (or the output)\n"
         "  ovractl scene restore                writes back the live parameters that the last\n"
         "      scene read replaced",
         1,
         1,
         {{"--output", "FILE", "where the scene read saves the scene document"}},
         scene},
    };
}

}  // namespace ovractl
