// ovractl's administration commands: device information, mute, reset, the password area, the
// firmware image requests and the firmware update with its progress bar.
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "CommandSupport.h"
#include "ovractl/Commands.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint8_t kParameterSetRead = 1;
constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kInfo = 8;
constexpr std::uint8_t kPassword = 11;
constexpr std::uint8_t kEqWrite = 13;
constexpr std::uint8_t kMute = 30;
constexpr std::uint8_t kReset = 31;

// How often `update` asks for the job's status.
constexpr std::chrono::milliseconds kPollPeriod{200};
// A cancel is answered at the job's next safe point: up to a mode switch or an erase later.
constexpr std::chrono::milliseconds kCancelDeadline{30000};

std::string envelope(std::string_view method, std::string_view type, const Json& body) {
    Json req = {{"method", method}, {"type", type}, {"body", body}};
    return req.dump();
}

// A whole number as typed: decimal or 0x hexadecimal, 0 to 2^32 - 1.
common::Result<std::uint32_t> number(std::string_view what, std::string_view text) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return usage(std::string(what) + ": \"" + std::string(text) +
                     "\" is no whole number from 0 to 4294967295");
    return value;
}

// Sends a request and returns the parsed JSON reply; an empty or non-JSON reply fails.
common::Result<Json> ask(Context& ctx, std::uint8_t byte, const std::string& json) {
    auto reply = ctx.Client().SerialRead(BuildRequest(byte, json));
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the service gave no reply (empty reply)");
    Json parsed = Json::parse(*reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Error("unexpected reply: " + FormatReply(*reply));
    return parsed;
}

// Prints the reply and fails when its rc is not 0.
Status show(Context& ctx, const common::Result<Json>& reply) {
    if (!reply.Ok()) return reply.Err();
    ctx.out << FormatReply(reply->dump()) << "\n";
    const auto rc = reply->value("rc", 1);
    if (rc != 0) return Error("the request failed with rc " + std::to_string(rc));
    return common::Ok();
}

// ---- device information, mute, reset ----

Status info(Context& ctx, Args) {
    return show(ctx, ask(ctx, kInfo, envelope("info", "read", Json::object())));
}

// Mute and reset answer a plain text: "ok", or why not.
Status plainValue(Context& ctx, std::uint8_t byte, const char* key, std::uint32_t value) {
    auto reply = ctx.Client().SerialRead(BuildRequest(byte, Json{{key, value}}.dump()));
    if (!reply.Ok()) return reply.Err();
    if (*reply != "ok") return Error(reply->empty() ? "(empty reply)" : *reply);
    ctx.out << "ok\n";
    return common::Ok();
}

Status mute(Context& ctx, Args args) {
    auto value = number("mute", args[0]);
    if (!value.Ok()) return value.Err();
    return plainValue(ctx, kMute, "mute", *value);
}

Status reset(Context& ctx, Args args) {
    auto value = args.empty() ? common::Result<std::uint32_t>(1u) : number("reset", args[0]);
    if (!value.Ok()) return value.Err();
    return plainValue(ctx, kReset, "reset", *value);
}

// ---- password ----

const std::vector<OptionSpec> kPasswordOptions{
    {"--addr", "N", "address of the password area (default 0)"},
    {"--len", "N", "length of the password area (default 16)"},
};

Status password(Context& ctx, Args args) {
    auto addr = ctx.OptionInt("--addr", 0, 0xFFFFFFFF);
    if (!addr.Ok()) return addr.Err();
    auto len = ctx.OptionInt("--len", 0, 0xFFFFFFFF);
    if (!len.Ok()) return len.Err();
    Json body = {{"addr", addr->value_or(0)}, {"len", len->value_or(16)}};
    const std::string& op = args[0];
    if (op == "set") {
        std::string secret;
        if (args.size() > 1) {
            secret = args[1];
        } else {
            // From standard input, so that the password stays out of the process list.
            std::getline(std::cin, secret);
        }
        Json setBody = {{"password", secret}};
        setBody.update(body);
        return show(ctx, ask(ctx, kPassword, envelope("set", "write", setBody)));
    }
    if (args.size() > 1) return usage("password " + op + " takes no value");
    if (op == "get") return show(ctx, ask(ctx, kPassword, envelope("get", "read", body)));
    if (op == "erase") return show(ctx, ask(ctx, kPassword, envelope("erase", "write", body)));
    return usage("password: \"" + op + "\" is none of set, get, erase");
}

// ---- image primitives ----

Status image(Context& ctx, Args args) {
    const std::string& op = args[0];
    std::vector<std::uint32_t> n;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (op == "write" && i == 4) break;  // the data bytes follow
        auto v = number("image " + op, args[i]);
        if (!v.Ok()) return v.Err();
        n.push_back(*v);
    }
    auto need = [&](std::size_t count, const char* form) -> Status {
        if (args.size() - 1 != count) return usage(std::string("usage: image ") + form);
        return common::Ok();
    };
    if (op == "session") {
        if (args.size() == 1)
            return show(ctx, ask(ctx, kImage, envelope("session", "read", Json::object())));
        if (auto st = need(1, "session [MODE]"); !st.Ok()) return st;
        return show(ctx, ask(ctx, kImage, envelope("session", "write", {{"session", n[0]}})));
    }
    if (op == "erase") {
        if (auto st = need(2, "erase ADDRESS LENGTH"); !st.Ok()) return st;
        return show(ctx, ask(ctx, kImage,
                             envelope("erase", "write", {{"address", n[0]}, {"length", n[1]}})));
    }
    if (op == "read") {
        if (auto st = need(3, "read ADDRESS LENGTH OFFSET"); !st.Ok()) return st;
        return show(ctx, ask(ctx, kImage,
                             envelope("data", "read",
                                      {{"address", n[0]}, {"length", n[1]}, {"offset", n[2]}})));
    }
    if (op == "write") {
        if (auto st = need(4, "write ADDRESS LENGTH OFFSET HEXBYTES"); !st.Ok()) return st;
        const std::string& hex = args[4];
        if (hex.size() % 2 != 0) return usage("image write: HEXBYTES needs two digits per byte");
        Json data = Json::array();
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned byte = 0;
            auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
            if (ec != std::errc() || end != hex.data() + i + 2)
                return usage("image write: \"" + hex + "\" is not hexadecimal");
            data.push_back(byte);
        }
        return show(
            ctx,
            ask(ctx, kImage,
                envelope("data", "write",
                         {{"address", n[0]}, {"length", n[1]}, {"offset", n[2]}, {"data", data}})));
    }
    if (op == "active") {
        if (auto st = need(3, "active ADDRESS LENGTH CRC"); !st.Ok()) return st;
        return show(ctx, ask(ctx, kImage,
                             envelope("active", "write",
                                      {{"address", n[0]}, {"length", n[1]}, {"crc", n[2]}})));
    }
    return usage("image: \"" + op + "\" is none of session, erase, read, write, active");
}

// ---- firmware update ----

std::string stateName(int state) {
    switch (state) {
        case 0:
            return "idle";
        case 1:
            return "connect";
        case 2:
            return "jump to boot loader";
        case 3:
            return "erase";
        case 4:
            return "write data";
        case 6:
            return "jump to application";
        case 7:
            return "done";
        case 8:
            return "cancelled";
        default:
            return "state " + std::to_string(state);
    }
}

struct JobStatus {
    int state = 0;
    int progress = 0;
    std::string err;
};

common::Result<JobStatus> jobStatus(const Json& reply) {
    const auto body = reply.find("body");
    if (body == reply.end() || !body->is_object())
        return Error("status reply without body: " + reply.dump());
    return JobStatus{body->value("state", 0), body->value("progress", 0), body->value("err", "")};
}

// Reads the live parameter set (command byte 1): the parameter document.
common::Result<Json> readParameters(Context& ctx) {
    auto reply = ctx.Client().SerialRead(BuildRequest(kParameterSetRead, {}));
    if (!reply.Ok()) return reply.Err();
    if (reply->empty()) return Error("the parameter set could not be read (empty reply)");
    Json doc = Json::parse(*reply, nullptr, false);
    if (doc.is_discarded()) return Error("the parameter set is not JSON: " + FormatReply(*reply));
    return doc;
}

Status restoreParameters(Context& ctx, const Json& saved, const std::string& backup) {
    auto written = ctx.Client().SerialRead(BuildRequest(kEqWrite, saved.dump()));
    if (!written.Ok()) return written.Err();
    auto again = readParameters(ctx);
    if (!again.Ok()) return again.Err();
    if (*again != saved)
        return Error("the parameter set read after the update differs from the backup " + backup);
    ctx.out << "parameter set restored from " << backup << " and checked\n";
    return common::Ok();
}

Status update(Context& ctx, Args args) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The service opens the file itself: give it a path that does not depend on its folder.
    // The service checks the file and says why it refuses one.
    const std::string file = fs::absolute(args[0], ec).string();
    if (ec) return Error("update: no such file " + args[0]);

    const auto backup = ctx.Option("--backup");
    Json saved;
    if (backup) {
        auto doc = readParameters(ctx);
        if (!doc.Ok())
            return Error::Wrap(ErrorKind::Generic, "backup: " + doc.Err().Text(), doc.Err());
        std::ofstream out(*backup, std::ios::trunc);
        out << doc->dump(2) << "\n";
        if (!out) return Error(ErrorKind::Io, "backup: cannot write " + *backup);
        saved = std::move(*doc);
        ctx.out << "parameter set saved to " << *backup << "\n";
    }

    auto started = ask(ctx, kImage, envelope("updateStart", "write", {{"file", file}}));
    if (!started.Ok()) return started.Err();
    if (started->value("rc", 1) != 0) {
        // The service says why it refused: not a file, too large, not Intel HEX, a job runs.
        std::string why = "no reason given";
        const auto body = started->find("body");
        if (body != started->end() && body->is_object() && body->contains("err") &&
            body->at("err").is_string())
            why = body->at("err").get<std::string>();
        return Error("the service did not start the update: " + why);
    }

    // After Ctrl+C the run's own client is stopped: status and cancel go through one of their own.
    GreeterClient tail(ctx.options.target, std::max(ctx.options.timeout, kCancelDeadline));
    const std::string statusRequest =
        BuildRequest(kImage, envelope("updateStatus", "read", Json::object()));
    Progress bar = ctx.TransferProgress("update", std::chrono::milliseconds(0));
    bool cancelSent = false;
    std::mutex mu;
    std::condition_variable_any wake;
    for (;;) {
        if (ctx.stop.stop_requested() && !cancelSent) {
            cancelSent = true;
            auto reply = tail.SerialRead(
                BuildRequest(kImage, envelope("updateCancel", "write", Json::object())));
            if (reply.Ok())
                ctx.err << "cancel: " << *reply << "\n";
            else
                ctx.err << "cancel: " << reply.Err().Text() << "\n";
        }
        auto reply = tail.SerialRead(statusRequest);
        if (!reply.Ok()) return reply.Err();
        Json parsed = Json::parse(*reply, nullptr, false);
        if (parsed.is_discarded()) return Error("unexpected status reply: " + FormatReply(*reply));
        auto st = jobStatus(parsed);
        if (!st.Ok()) return st.Err();
        bar.Update(static_cast<unsigned>(std::clamp(st->progress, 0, 1000)), stateName(st->state));
        if (st->state == 7) {
            bar.Finish("update done: 100 %, back in the application");
            break;
        }
        if (st->state == 8) {
            bar.Finish("update cancelled at " + std::to_string(st->progress / 10) + " % (" +
                       stateName(8) + ")");
            return Error("update cancelled; the amplifier may be left in its boot loader");
        }
        if (st->state == 0) {
            bar.Finish("update failed at " + std::to_string(st->progress / 10) + " %: " + st->err);
            return Error("update failed: " +
                         (st->err.empty() ? std::string("no reason given") : st->err));
        }
        std::unique_lock lk(mu);
        if (cancelSent)
            wake.wait_for(lk, kPollPeriod, [] { return false; });
        else
            wake.wait_for(lk, ctx.stop, kPollPeriod, [] { return false; });
    }

    if (backup) return restoreParameters(ctx, saved, *backup);
    return common::Ok();
}

}  // namespace

std::vector<Command> AdminCommands() {
    return {
        {"info",
         "",
         "show the amplifier's name, software and hardware versions",
         "Sends the device information request (command byte 8) and prints the reply.",
         0,
         0,
         {},
         info},
        {"mute",
         "<value>",
         "mute (1) or unmute (0) the amplifier",
         "Sends {\"mute\":value} (command byte 30); prints \"ok\" or fails with the service's\n"
         "text, which names the amplifier's rc when it refused.",
         1,
         1,
         {},
         mute},
        {"reset",
         "[value]",
         "reset the amplifier",
         "Sends {\"reset\":value} (command byte 31, value 1 by default); prints \"ok\" or fails\n"
         "with the service's text.",
         0,
         1,
         {},
         reset},
        {"password", "<set|get|erase> [password]", "set, read back or erase the device password",
         "Sends a password request (command byte 11) for the area given by --addr and --len.\n"
         "\"set\" takes the password as an argument or, without one, reads it from standard\n"
         "input (keeping it out of the process list). Fails when the reply's rc is not 0.",
         1, 2, kPasswordOptions, password},
        {"image",
         "<op> [numbers...]",
         "the firmware image primitives",
         "Sends one image request (command byte 7); numbers are decimal or 0x hexadecimal:\n"
         "  image session            the device's mode (1 application, 2 boot loader)\n"
         "  image session MODE       switch the mode\n"
         "  image erase ADDRESS LENGTH\n"
         "  image read ADDRESS LENGTH OFFSET\n"
         "  image write ADDRESS LENGTH OFFSET HEXBYTES   e.g. image write 0x8000000 4 0 a1b2c3d4\n"
         "  image active ADDRESS LENGTH CRC",
         1,
         5,
         {},
         image},
        {"update",
         "<file.hex>",
         "update the firmware from an Intel HEX file",
         "Starts the service's firmware update with the file (the lowest run of its data is\n"
         "written) and shows its progress and state until it ends. Ctrl+C sends a cancel, which\n"
         "the service takes at its next safe point. With --backup the live parameter set is read\n"
         "to FILE first and, after a successful update, written back and checked by reading it\n"
         "again. Fails with the service's failure text.",
         1,
         1,
         {{"--backup", "FILE", "keep the parameter set across the update"}},
         update},
    };
}

}  // namespace ovractl
