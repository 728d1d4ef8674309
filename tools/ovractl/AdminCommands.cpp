// ovractl's administration commands: device information, mute, reset, the password area, the
// firmware image requests and the firmware update with its progress bar.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "CommandSupport.h"
#include "common/Wait.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

// How often `update` asks for the job's status.
constexpr std::chrono::milliseconds kPollPeriod{200};
// A cancel is answered at the job's next safe point: up to a mode switch or an erase later.
constexpr std::chrono::milliseconds kCancelDeadline{30000};

// An image request (ImageManage); the reply parsed as JSON.
common::Result<Json> ask(Context& ctx, const Json& request) {
    // Every firmware request of this file goes through here, so the command byte is fixed in one
    // place. The status and cancel calls in update() build the same byte by hand because they use
    // another client.
    return Ask(ctx, bytes::kImageManage, request);
}

// Prints the reply and fails when its rc is not 0.
Status show(Context& ctx, const common::Result<Json>& reply) {
    // A call that failed has no reply to print, so its error goes back before the output is
    // touched.
    if (!reply.Ok()) return reply.Err();
    // Printing comes before the rc check, so a refused request still shows the device's full
    // answer.
    ctx.out << FormatReply(reply->dump()) << "\n";
    // A reply without "rc" counts as 1, a failure: success has to be stated, not assumed.
    const auto rc = reply->value("rc", 1);
    if (rc != 0) return Error("the request failed with rc " + std::to_string(rc));
    return common::Ok();
}

// A whole number as typed: decimal or 0x hexadecimal, 0 to 2^32 - 1.
template <class V>
CLI::Option* addWord(CLI::App* cmd, const std::string& name, V& value) {
    // V is separate from the parsed type, so one helper fills both a plain 32-bit field and an
    // optional one such as ImageArgs::mode, which stays empty when the argument is absent.
    return AddNumber<std::uint32_t>(cmd, name, value, 0, std::numeric_limits<std::uint32_t>::max());
}

// ---- mute, reset ----

// Mute and reset answer a plain text: "ok", or why not.
Status plainValue(Context& ctx, std::uint8_t byte, const char* key, std::uint32_t value) {
    // The one key-value pair becomes a JSON object: key "mute" with value 1 is sent as {"mute":1}.
    // The reply is compared as raw text, so show(), which expects JSON with an rc, cannot be used
    // here.
    auto reply = ctx.Client().SerialRead(BuildRequest(byte, Json{{key, value}}.dump()));
    if (!reply.Ok()) return reply.Err();
    // Only the exact text "ok" is success. Any other text becomes the error message, with a
    // placeholder for an empty one so that the user never sees a blank error.
    if (*reply != "ok") return Error(reply->empty() ? "(empty reply)" : *reply);
    ctx.out << "ok\n";
    return common::Ok();
}

// ---- password ----

struct PasswordArea {
    // These defaults apply when --addr or --len is not typed. addPassword() repeats both numbers
    // in its help texts, so change them together.
    std::uint32_t addr = 0;
    std::uint32_t len = 16;
};

// An empty optional means that no password was typed on the command line. An argument typed as ""
// is still a given one and does not fall back to standard input.
Status passwordSet(Context& ctx, const PasswordArea& area,
                   const std::optional<std::string>& given) {
    std::string secret;
    if (given) {
        secret = *given;
    } else {
        // From standard input, so that the password stays out of the process list.
        std::getline(std::cin, secret);
    }
    const Json body = {{"password", secret}, {"addr", area.addr}, {"len", area.len}};
    return show(ctx, Ask(ctx, bytes::kPasswordManage, Envelope("set", "write", body)));
}

// ---- image primitives ----

// "a1b2c3d4": the data bytes of an image write.
common::Result<Json> hexBytes(std::string_view hex) {
    // The loop below takes two characters at a time, so an odd count is refused first; otherwise
    // the last pair would be a single digit read as a whole byte.
    if (hex.size() % 2 != 0) return usage("image write: HEXBYTES needs two digits per byte");
    Json data = Json::array();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The 0x prefix makes each pair read as hexadecimal: "a1b2c3d4" gives 0xa1, 0xb2, 0xc3 and
        // 0xd4, sent as the JSON array [161,178,195,212].
        const auto byte = ReadNumber<unsigned>("0x" + std::string(hex.substr(i, 2)));
        if (!byte) return usage("image write: \"" + std::string(hex) + "\" is not hexadecimal");
        data.push_back(*byte);
    }
    // An empty string passes both checks and gives an empty array, not an error.
    return data;
}

// One object serves all the image subcommands. Each binds just the fields it needs, and the action
// that runs reads those same fields.
struct ImageArgs {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::uint32_t third = 0;  // offset or crc
    // Empty asks for the current mode, a value switches to it. No number is reserved to mean "not
    // given".
    std::optional<std::uint32_t> mode;
    // Kept as typed; hexBytes() converts it when the write action runs.
    std::string hex;
};

// ---- firmware update ----

std::string stateName(int state) {
    // A number without a name here, such as 5, is shown as "state 5", so a new state of the
    // service still appears on the progress bar.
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
    // update() ends its loop on 7 (done), 8 (cancelled) and 0 (idle); any other value means the
    // job is still under way.
    int state = 0;
    // In thousandths, not percent: the bar takes 0 to 1000, and the messages divide by 10.
    int progress = 0;
    std::string err;
};

// The body has to be checked as an object first, because the JSON library's value() throws on any
// other type.
common::Result<JobStatus> jobStatus(const Json& reply) {
    const auto body = reply.find("body");
    if (body == reply.end() || !body->is_object())
        return Error("status reply without body: " + reply.dump());
    // A body without "state" reads as 0, which update() treats as a failed job, so an incomplete
    // status ends the polling instead of continuing it forever.
    return JobStatus{body->value("state", 0), body->value("progress", 0), body->value("err", "")};
}

// Reads the live parameter set (ParameterSet): the parameter document.
common::Result<Json> readParameters(Context& ctx) {
    auto reply = ctx.Client().SerialRead(BuildRequest(bytes::kParameterSet, {}));
    if (!reply.Ok()) return reply.Err();
    // Tested before parsing, since empty text is not valid JSON either and would get the less
    // helpful message below.
    if (reply->empty()) return Error("the parameter set could not be read (empty reply)");
    // The last argument turns exceptions off: bad text gives a discarded value, which the next
    // line tests.
    Json doc = Json::parse(*reply, nullptr, false);
    if (doc.is_discarded()) return Error("the parameter set is not JSON: " + FormatReply(*reply));
    return doc;
}

// Writes the saved set back and proves it by a second read. The text of the write's own reply is
// not examined; the comparison decides.
Status restoreParameters(Context& ctx, const Json& saved, const std::string& backup) {
    auto written = ctx.Client().SerialRead(BuildRequest(bytes::kEqWrite, saved.dump()));
    if (!written.Ok()) return written.Err();
    auto again = readParameters(ctx);
    if (!again.Ok()) return again.Err();
    // Parsed documents are compared, not texts, so spacing does not matter but a single changed,
    // added or absent value fails the check.
    if (*again != saved)
        return Error("the parameter set read after the update differs from the backup " + backup);
    ctx.out << "parameter set restored from " << backup << " and checked\n";
    return common::Ok();
}

// The steps run in a fixed order: save the parameters, start the job, poll it to its end, restore.
// The restore is reached only after state 7; after a failure or a cancel, the saved set stays in
// the backup file.
Status update(Context& ctx, const std::string& given, const std::optional<std::string>& backup) {
    namespace fs = std::filesystem;
    // With an error code, absolute() reports a failure through ec instead of throwing.
    std::error_code ec;
    // The service opens the file itself: give it a path that does not depend on its folder.
    // The service checks the file and says why it refuses one.
    const std::string file = fs::absolute(given, ec).string();
    if (ec) return Error("update: no such file " + given);

    // The restore uses this copy in memory; the backup file is not read again.
    Json saved;
    // All of this comes before updateStart, so a failed read or a file that cannot be opened ends
    // the command with the firmware untouched.
    if (backup) {
        auto doc = readParameters(ctx);
        if (!doc.Ok())
            return Error::Wrap(ErrorKind::Generic, "backup: " + doc.Err().Text(), doc.Err());
        std::ofstream out(*backup, std::ios::trunc);
        out << doc->dump(2) << "\n";
        if (!out) return Error(ErrorKind::Io, "backup: cannot write " + *backup);
        // Moved only now, because the file output above still needed the document.
        saved = std::move(*doc);
        ctx.out << "parameter set saved to " << *backup << "\n";
    }

    // The reply only tells whether the job was accepted. The job then runs in the service, and its
    // outcome is learned by polling.
    auto started = ask(ctx, Envelope("updateStart", "write", {{"file", file}}));
    if (!started.Ok()) return started.Err();
    if (started->value("rc", 1) != 0) {
        // The service says why it refused: not a file, too large, not Intel HEX, a job runs.
        std::string why = "no reason given";
        // Each step is checked before the next, since at() and get() throw on an absent key or a
        // wrong type; an odd reply then keeps the default reason.
        const auto body = started->find("body");
        if (body != started->end() && body->is_object() && body->contains("err") &&
            body->at("err").is_string())
            why = body->at("err").get<std::string>();
        return Error("the service did not start the update: " + why);
    }

    // After Ctrl+C the run's own client is stopped: status and cancel go through one of their own.
    GreeterClient tail(ctx.options.target, std::max(ctx.options.timeout, kCancelDeadline));
    // The request never changes, so it is built once and sent again on every round.
    const std::string statusRequest =
        BuildRequest(bytes::kImageManage, Envelope("updateStatus", "read").dump());
    Progress bar = ctx.TransferProgress("update", std::chrono::milliseconds(0));
    // Limits the command to one cancel and also selects the token for the wait below: a token
    // already stopped would cut every later wait short and turn the 200 ms polling into a busy
    // loop.
    bool cancelSent = false;
    // Left by the break on state 7 or by a return: on state 8, on state 0, or on a status that
    // cannot be fetched or understood.
    for (;;) {
        if (ctx.stop.stop_requested() && !cancelSent) {
            cancelSent = true;
            // This call may block until the job's next safe point. Its client waits at least 30 s:
            // with a --timeout of 10 s the deadline is 30 s, with 60 s it stays 60 s.
            auto reply = tail.SerialRead(
                BuildRequest(bytes::kImageManage, Envelope("updateCancel", "write").dump()));
            // Neither outcome ends the loop. The job may still finish or fail, so the polled state
            // decides the result.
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
        // Clamped while still signed: a progress of -1 would otherwise become a huge unsigned
        // number. The bar is updated before the end states are tested, so it also shows the last
        // one.
        bar.Update(static_cast<unsigned>(std::clamp(st->progress, 0, 1000)), stateName(st->state));
        if (st->state == 7) {
            bar.Finish("update done: 100 %, back in the application");
            break;
        }
        if (st->state == 8) {
            // Whole-number division drops the last digit: a progress of 437 is reported as 43 %.
            bar.Finish("update cancelled at " + std::to_string(st->progress / 10) + " % (" +
                       stateName(8) + ")");
            return Error("update cancelled; the amplifier may be left in its boot loader");
        }
        // The job was accepted before the loop began, so idle here means that it ended without
        // reaching done. The progress then tells how far it came, and err why it stopped.
        if (st->state == 0) {
            bar.Finish("update failed at " + std::to_string(st->progress / 10) + " %: " + st->err);
            return Error("update failed: " +
                         (st->err.empty() ? std::string("no reason given") : st->err));
        }
        // Once the cancel is sent, Ctrl+C no longer cuts the wait short: the run follows the
        // update to its end.
        (void)common::SleepFor(kPollPeriod, cancelSent ? std::stop_token{} : ctx.stop);
    }

    // State 7 means the device is back in its application, so the parameter requests can be
    // answered again.
    if (backup) return restoreParameters(ctx, saved, *backup);
    return common::Ok();
}

// info: the device information request.
void addInfo(CommandTree& tree, CLI::App& root) {
    // Parsing only selects the action; the lambda runs later with the finished Context. The other
    // commands register the same way.
    tree.OnRun(tree.Add(root, "info", "show the amplifier's name, software and hardware versions",
                        "Sends the device information request (command byte " +
                            std::to_string(bytes::kSmsManage) + ") and prints the reply."),
               [](Context& ctx) {
                   return show(ctx, Ask(ctx, bytes::kSmsManage, Envelope("info", "read")));
               });
}

// mute: one value, "ok" or why not.
void addMute(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd =
        tree.Add(root, "mute", "mute (1) or unmute (0) the amplifier",
                 "Sends {\"mute\":value} (command byte " + std::to_string(bytes::kMute) +
                     "); prints \"ok\" or fails with the service's\ntext, which "
                     "names the amplifier's rc when it refused.");
    // Shared because the parser writes to this value after the function has returned and the
    // action reads it later still. The copy captured by the action keeps it alive for both.
    auto value = std::make_shared<std::uint32_t>();
    addWord(cmd, "value", *value)->required();
    tree.OnRun(cmd,
               [value](Context& ctx) { return plainValue(ctx, bytes::kMute, "mute", *value); });
}

// reset: one value, 1 by default.
void addReset(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd =
        tree.Add(root, "reset", "reset the amplifier",
                 "Sends {\"reset\":value} (command byte " + std::to_string(bytes::kReset) +
                     ", value 1 by default); prints \"ok\" or fails\nwith the "
                     "service's text.");
    // Starts at 1 and is not required below, so a plain "reset" sends {"reset":1}.
    auto value = std::make_shared<std::uint32_t>(1);
    addWord(cmd, "value", *value);
    tree.OnRun(cmd,
               [value](Context& ctx) { return plainValue(ctx, bytes::kReset, "reset", *value); });
}

// password set, get and erase on one area.
void addPassword(CommandTree& tree, CLI::App& root) {
    CLI::App* password = tree.Add(
        root, "password", "set, read back or erase the device password",
        "Sends a password request (command byte " + std::to_string(bytes::kPasswordManage) +
            ") for the area given by --addr and --len.\n\"set\" takes the password as an "
            "argument or, without one, reads it from standard\ninput (keeping it out of the "
            "process list). Fails when the reply's rc is not 0.");
    CommandTree::NeedsAction(password);
    // The area belongs to the command, not to its actions, so set, get and erase read the same
    // address and length, as in "password --addr 4 get".
    auto area = std::make_shared<PasswordArea>();
    addWord(password, "--addr", area->addr)
        ->description("address of the password area (default 0)");
    addWord(password, "--len", area->len)->description("length of the password area (default 16)");
    CLI::App* set = tree.Add(*password, "set", "set the password");
    auto secret = std::make_shared<std::string>();
    // The option's count tells an absent argument from an empty one, which the string alone
    // cannot. The pointer belongs to the tree, so the action must run while the tree exists.
    const CLI::Option* given =
        set->add_option("password", *secret, "the password; standard input without one");
    tree.OnRun(set, [area, secret, given](Context& ctx) {
        return passwordSet(ctx, *area, given->count() > 0 ? std::optional(*secret) : std::nullopt);
    });
    // Both actions send the same body and differ only in method name and kind, so one loop
    // registers them.
    for (const auto& [action, type, summary] :
         {std::tuple{"get", "read", "read the password back"},
          std::tuple{"erase", "write", "erase the password"}}) {
        // Copied into strings that the lambda captures by value, because the loop's variables are
        // gone when the action runs.
        const std::string method = action, kind = type;
        tree.OnRun(tree.Add(*password, action, summary), [area, method, kind](Context& ctx) {
            const Json body = {{"addr", area->addr}, {"len", area->len}};
            return show(ctx, Ask(ctx, bytes::kPasswordManage, Envelope(method, kind, body)));
        });
    }
}

// image: one firmware image request per subcommand.
void addImage(CommandTree& tree, CLI::App& root) {
    CLI::App* image = tree.Add(
        root, "image", "the firmware image primitives",
        "Sends one image request (command byte " + std::to_string(bytes::kImageManage) +
            "); numbers are decimal or 0x hexadecimal:\n"
            "  image session            the device's mode (1 application, 2 boot loader)\n"
            "  image session MODE       switch the mode\n"
            "  image erase ADDRESS LENGTH\n"
            "  image read ADDRESS LENGTH OFFSET\n"
            "  image write ADDRESS LENGTH OFFSET HEXBYTES   e.g. image write 0x8000000 4 0 "
            "a1b2c3d4\n"
            "  image active ADDRESS LENGTH CRC");
    CommandTree::NeedsAction(image);
    auto a = std::make_shared<ImageArgs>();
    CLI::App* session = tree.Add(*image, "session", "show or switch the device's mode");
    // Not marked required: the absence of a mode is what selects the query.
    addWord(session, "mode", a->mode);
    tree.OnRun(session, [a](Context& ctx) {
        // "image session" sends a read without a body; "image session 2" sends a write with
        // {"session":2}.
        return show(ctx, a->mode ? ask(ctx, Envelope("session", "write", {{"session", *a->mode}}))
                                 : ask(ctx, Envelope("session", "read")));
    });
    CLI::App* erase = tree.Add(*image, "erase", "erase a flash range");
    addWord(erase, "address", a->address)->required();
    addWord(erase, "length", a->length)->required();
    tree.OnRun(erase, [a](Context& ctx) {
        // Numbers travel as JSON numbers however they were typed: 0x8000000 is sent as 134217728.
        return show(ctx, ask(ctx, Envelope("erase", "write",
                                           {{"address", a->address}, {"length", a->length}})));
    });
    CLI::App* read = tree.Add(*image, "read", "read image data");
    addWord(read, "address", a->address)->required();
    addWord(read, "length", a->length)->required();
    // The shared third field holds the offset for read and write, and the checksum for active.
    addWord(read, "offset", a->third)->required();
    tree.OnRun(read, [a](Context& ctx) {
        return show(
            ctx,
            ask(ctx,
                Envelope("data", "read",
                         {{"address", a->address}, {"length", a->length}, {"offset", a->third}})));
    });
    CLI::App* write = tree.Add(*image, "write", "write image data");
    addWord(write, "address", a->address)->required();
    addWord(write, "length", a->length)->required();
    addWord(write, "offset", a->third)->required();
    write->add_option("hexbytes", a->hex, "the data, two hexadecimal digits a byte")->required();
    // The return type is spelled out because the two returns give different types, an error and a
    // status, which a lambda cannot deduce.
    tree.OnRun(write, [a](Context& ctx) -> Status {
        auto data = hexBytes(a->hex);
        // Malformed digits end the command here, before anything is sent to the device.
        if (!data.Ok()) return data.Err();
        return show(ctx, ask(ctx, Envelope("data", "write",
                                           {{"address", a->address},
                                            {"length", a->length},
                                            {"offset", a->third},
                                            {"data", *data}})));
    });
    CLI::App* active = tree.Add(*image, "active", "make an image range the active one");
    addWord(active, "address", a->address)->required();
    addWord(active, "length", a->length)->required();
    // Same field as the offset above, sent under the name "crc".
    addWord(active, "crc", a->third)->required();
    tree.OnRun(active, [a](Context& ctx) {
        return show(
            ctx,
            ask(ctx,
                Envelope("active", "write",
                         {{"address", a->address}, {"length", a->length}, {"crc", a->third}})));
    });
}

// update: the whole firmware update with its progress.
void addUpdate(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd = tree.Add(
        root, "update", "update the firmware from an Intel HEX file",
        "Starts the service's firmware update with the file (the lowest run of its data is\n"
        "written) and shows its progress and state until it ends. Ctrl+C sends a cancel, "
        "which\nthe service takes at its next safe point. With --backup the live parameter set "
        "is read\nto FILE first and, after a successful update, written back and checked by "
        "reading it\nagain. Fails with the service's failure text.");
    auto file = std::make_shared<std::string>();
    // The service opens the file and says why it refuses one; a path that does not exist
    // at all is a mistake of the command line.
    cmd->add_option("file.hex", *file, "the firmware image")->required()->check(CLI::ExistingPath);
    auto backup = std::make_shared<std::string>();
    const CLI::Option* given =
        cmd->add_option("--backup", *backup, "keep the parameter set across the update")
            ->type_name("FILE");
    // The optional is built from the option's count, so the parameter set is read and restored
    // only when --backup was typed.
    tree.OnRun(cmd, [file, backup, given](Context& ctx) {
        return update(ctx, *file, given->count() > 0 ? std::optional(*backup) : std::nullopt);
    });
}

}  // namespace

// Called while the command tree is being built. The actions keep pointers to options inside that
// tree, so it has to outlive their run.
void AddAdminCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    addInfo(tree, root);
    addMute(tree, root);
    addReset(tree, root);
    addPassword(tree, root);
    addImage(tree, root);
    addUpdate(tree, root);
}

}  // namespace ovractl
