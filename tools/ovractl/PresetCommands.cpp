// The preset and scene commands: the preset list (names in UTF-8), reading, calling, storing
// and deleting one preset, and the scene read (with progress, saved to a file) and restore.
#include <fstream>
#include <thread>

#include "CommandSupport.h"
#include "ovractl/Reply.h"

namespace ovractl {
namespace {

// The pause between two progress queries of a scene read. It is slept in slices of 20 ms, so a
// stop request is noticed within about one slice and not after the whole period.
constexpr std::chrono::milliseconds kPollPeriod{200};
// A scene read that shows no progress for this long has stalled.
constexpr std::chrono::seconds kStallBound{120};

/// A preset or scene request; the reply parsed as JSON.
common::Result<Json> ask(Context& ctx, std::uint8_t byte, const Json& body) {
    // The last argument is the message for an empty reply, which here stands for a request the
    // service did not know.
    return Ask(ctx, byte, body, "the service did not recognise the request (empty reply)");
}

// Replaces ParseNumber's message with one that names the valid range, so 0, 7 and "two" all give
// the same kind of usage error.
common::Result<std::int64_t> presetNumber(std::string_view text) {
    auto n = ParseNumber<std::int64_t>("preset", text, 1, 6);
    if (!n.Ok()) return usage("preset number must be 1 to 6, not \"" + std::string(text) + "\"");
    return n;
}

// Pads to at least four hex digits: 171 prints as 0x00ab. A value that is not a number, such as
// null, prints as 0x0000.
std::string crcText(const Json& crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04llx",
                  static_cast<unsigned long long>(crc.is_number() ? crc.get<std::uint64_t>() : 0));
    return buf;
}

// Handler of both `presets` and `preset list`. It prints one line per list entry in the order of
// the reply, and prints nothing when the device reports a nonzero rc.
Status presets(Context& ctx) {
    auto reply = ask(ctx, bytes::kPreset2, Envelope("presetAll", "read"));
    if (!reply.Ok()) return reply.Err();
    if (RcOf(*reply) != 0)
        return Error("the preset list could not be read (rc " + std::to_string(RcOf(*reply)) + ")");
    for (const Json& e : (*reply)["body"]["list"]) {
        ctx.out << e.value("preset", 0) << "  ";
        // An entry without a "valid" field counts as empty. Its name and checksum are then not
        // looked at.
        if (!e.value("valid", false)) {
            ctx.out << "(empty)\n";
            continue;
        }
        // A valid preset may still have an empty name; "(no name)" keeps it apart from an empty
        // slot.
        const std::string name = e.value("name", "");
        ctx.out << (name.empty() ? "(no name)" : name) << "  crc " << crcText(e["crc"]) << "\n";
    }
    return common::Ok();
}

Status presetRead(Context& ctx, std::int64_t n) {
    auto reply = ask(ctx, bytes::kPreset2, Envelope("preset", "read", {{"preset", n}}));
    if (!reply.Ok()) return reply.Err();
    const Json& body = (*reply)["body"];
    ctx.out << "preset " << n << ": rc " << RcOf(*reply);
    // A refused read may come without a body. The line then ends after the rc, which is printed
    // before the error is returned.
    if (body.is_object())
        ctx.out << ", name \"" << body.value("name", "") << "\", crc " << crcText(body["crc"]);
    ctx.out << "\n";
    return RcOf(*reply) == 0 ? Status() : Error("the device refused the read");
}

// Serves call, store and delete alike: the action word goes into the request as it is and also
// appears in the output and the error. The name is empty when the user gave none.
Status presetWrite(Context& ctx, const std::string& action, std::int64_t n,
                   const std::string& name) {
    auto reply =
        ask(ctx, bytes::kPreset2,
            Envelope("preset", "write", {{"preset", n}, {"name", name}, {"action", action}}));
    if (!reply.Ok()) return reply.Err();
    ctx.out << "preset " << action << " " << n << ": rc " << RcOf(*reply) << "\n";
    return RcOf(*reply) == 0 ? Status() : Error("the device refused the " + action);
}

Json sceneRequest(std::string method, std::string type) {
    return Envelope(std::move(method), std::move(type));
}

// Runs one job in three steps on the same command byte: "start" sets it going, "query" is repeated
// until all presets are done, and "dataget" fetches the finished document. The document is asked
// for only after the loop has ended by its break; every other way out of the loop returns an
// error.
Status sceneRead(Context& ctx, const std::optional<std::string>& output) {
    auto started = ask(ctx, bytes::kSceneManage, sceneRequest("start", "read"));
    if (!started.Ok()) return started.Err();
    if (RcOf(*started) != 0)
        return Error(
            "the scene read did not start (a scene read is running, or the live "
            "parameters or the preset list could not be read)");

    Progress bar = ctx.TransferProgress("scene read");
    auto lastChange = std::chrono::steady_clock::now();
    // No count reported by the service should equal -1, so the first query, even with 0 done,
    // registers as a change and starts the stall clock.
    int lastDone = -1, tasks = 0;
    for (;;) {
        auto q = ask(ctx, bytes::kSceneManage, sceneRequest("query", "read"));
        if (!q.Ok()) return q.Err();
        // Missing fields read as 0, so an incomplete reply shows no progress instead of throwing.
        const int progress = q->value("progress", 0), done = q->value("donetasks", 0),
                  num = q->value("numtasks", 0);
        bar.Update(static_cast<unsigned>(std::max(progress, 0)),
                   "preset " + std::to_string(done) + " of " + std::to_string(num));
        tasks = num;
        // The test num > 0 matters before the task count is known: 0 of 0 would otherwise pass as
        // finished. Completion is tested before "err", so a read that has all its presets succeeds
        // even if an error is also present.
        if (num > 0 && done >= num) break;
        // The service stopped the read (a firmware update took the link): the scene is not
        // whole and will not become so.
        if (const auto err = q->find("err"); err != q->end() && err->is_string())
            return Error("the scene read stopped after " + std::to_string(done) + " of " +
                         std::to_string(num) + " presets: " + err->get<std::string>());
        const auto now = std::chrono::steady_clock::now();
        // The stall clock follows the number of finished presets, not the percentage. If it stays
        // at 3 for more than 120 s the wait ends, even while the percentage still moves.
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

    // Fetched as raw text and not through ask, so the document is printed or saved just as the
    // service sent it, without being parsed and written out again.
    auto doc = ctx.Client().SerialRead(
        BuildRequest(bytes::kSceneManage, sceneRequest("dataget", "read").dump()));
    if (!doc.Ok()) return doc.Err();
    if (!output) {
        ctx.out << *doc << "\n";
        return common::Ok();
    }
    std::ofstream file(*output, std::ios::binary | std::ios::trunc);
    file << *doc;
    // Closing flushes the last buffered bytes, so the check after it catches a failed open, a
    // failed write and a failed flush such as on a full disk. Checking before the close could
    // report success too early.
    file.close();
    if (!file) return Error(ErrorKind::Io, "cannot write " + *output);
    ctx.out << "scene document (" << doc->size() << " bytes) written to " << *output << "\n";
    return common::Ok();
}

// Sends a single request and waits for no progress. The rc is printed in either case, and a
// nonzero one also makes the command fail.
Status sceneRestore(Context& ctx) {
    auto reply = ask(ctx, bytes::kSceneManage, sceneRequest("restore", "write"));
    if (!reply.Ok()) return reply.Err();
    ctx.out << "scene restore: rc " << RcOf(*reply) << "\n";
    return RcOf(*reply) == 0
               ? Status()
               : Error("the restore failed (no scene read yet, one running, or the write failed)");
}

// A sub-action of `preset` on one preset number, with a name where `named`.
// Whether a sub-action of `preset` takes a name after the number.
enum class Name { None, Optional, Required };

// A sub-action of `preset` on one preset number.
void addPresetAction(CommandTree& tree, CLI::App* preset, std::string action, std::string summary,
                     Name name) {
    CLI::App* cmd = tree.Add(*preset, action, std::move(summary));
    // The number and the name are parsed after this function has returned, so the handler shares
    // ownership of both.
    auto n = std::make_shared<std::int64_t>();
    AddParsed(cmd, "n", *n, presetNumber, "N")->required()->description("the preset, 1 to 6");
    auto text = std::make_shared<std::string>();
    if (name != Name::None)
        cmd->add_option("name", *text, "the preset's name")->required(name == Name::Required);
    tree.OnRun(cmd, [action, n, text](Context& ctx) {
        // "read" is the only action with its own request; any other word is passed on to
        // presetWrite. Without a name option, or when an optional name is left out, text stays
        // empty.
        return action == "read" ? presetRead(ctx, *n) : presetWrite(ctx, action, *n, *text);
    });
}

}  // namespace

// Registers `presets`, `preset` and `scene` with their handlers; requests are sent only when a
// handler runs. The preset list is registered twice, with the same help text and the same
// function, so the two forms cannot drift apart.
void AddPresetCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    const std::string listDetails =
        "Reads the preset list (command byte " + std::to_string(bytes::kPreset2) +
        ", \"presetAll\") and prints one line per preset:\nits number, its name in UTF-8 and its "
        "checksum, or (empty).";
    tree.OnRun(tree.Add(root, "presets", "list the six presets with their names and checksums",
                        listDetails),
               presets);

    CLI::App* preset = tree.Add(
        root, "preset", "list, read, call, store or delete a preset",
        "  ovractl preset list             the six presets, as `presets` prints them\n"
        "  ovractl preset read 2           name and checksum of preset 2 (also: get)\n"
        "  ovractl preset call 2           makes preset 2 the live parameter set\n"
        "  ovractl preset store 2 Stage    stores the live set as preset 2 named Stage\n"
        "  ovractl preset delete 2\n"
        "Uses the named preset request (command byte " +
            std::to_string(bytes::kPreset2) +
            "). Names are stored as GB18030 in at most\n20 bytes (a longer name is cut). Exit "
            "status 1 when the device refuses.");
    CommandTree::NeedsAction(preset);
    tree.OnRun(tree.Add(*preset, "list", "list the six presets", listDetails), presets);
    addPresetAction(tree, preset, "read", "show the name and checksum of a preset", Name::None);
    // Must come after the "read" action has been added, because get_subcommand throws for a name
    // it does not know.
    preset->get_subcommand("read")->alias("get");
    addPresetAction(tree, preset, "call", "make a preset the live parameter set", Name::Optional);
    addPresetAction(tree, preset, "store", "store the live parameters as a named preset",
                    Name::Required);
    addPresetAction(tree, preset, "delete", "delete a preset", Name::Optional);

    CLI::App* scene = tree.Add(
        root, "scene", "read the scene (all presets) or restore the live set",
        "  ovractl scene read [--output FILE]   calls every named preset and reads its\n"
        "      parameters, showing progress; the scene document goes to FILE (or the output)\n"
        "  ovractl scene restore                writes back the live parameters that the last\n"
        "      scene read replaced\n"
        "Uses the scene request (command byte " +
            std::to_string(bytes::kSceneManage) + ").");
    CommandTree::NeedsAction(scene);
    // An option of `scene`, so that it may stand before or after the action word.
    auto output = std::make_shared<std::string>();
    // Kept to tell whether the option was given at all, which the string alone cannot show. The
    // app owns the option, so the handler may hold a plain pointer to it.
    const CLI::Option* given =
        scene->add_option("--output", *output, "where the scene read saves the scene document")
            ->type_name("FILE");
    tree.OnRun(tree.Add(*scene, "read", "read every named preset's parameters, showing progress",
                        "Calls every named preset and reads its parameters, showing progress; the "
                        "scene\ndocument goes to FILE (--output of scene) or the output."),
               [output, given](Context& ctx) {
                   // Without --output this passes nullopt, and sceneRead then prints the document
                   // instead of writing a file.
                   return sceneRead(ctx,
                                    given->count() > 0 ? std::optional(*output) : std::nullopt);
               });
    tree.OnRun(
        tree.Add(*scene, "restore", "write back the live parameters the last scene read replaced",
                 "Writes back the live parameters that the last scene read replaced."),
        sceneRestore);
}

}  // namespace ovractl
