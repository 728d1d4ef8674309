// Scenes: the scene read in the background, its progress and document, the
// restore of the live parameters it replaced, the preset-name block and the scene erase.
#include "amp/presets/Scenes.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/envelope/Routes.h"
#include "amp/link/Link.h"
#include "amp/presets/Presets.h"
#include "amp/presets/SceneJob.h"
#include "amp/tuning/PresetCall.h"
#include "amp/tuning/TuneTransfer.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::presets {
namespace {

// Address of the preset-name block, used both to accept a "set" request and to address the write.
constexpr std::uint32_t kPresetNameBlock = 4;
constexpr std::uint32_t kPresetNameBlockLen = 20;

// The common reply of start, restore and set. For start and restore rc is 0 on success and 1 on
// failure; for set it can also be the device's own status.
std::string sceneReply(std::int64_t rc) {
    return envelope::EnvelopeReply().Method("scene").Type("read").Rc(rc).Text();
}

}  // namespace

void Scenes::warn(const std::string& line) const {
    // The line is passed as an argument, not as the format string, because logged JSON is full of
    // braces that would be read as placeholders.
    if (auto* log = link_.Log()) log->warn("{}", line);
}

/// The scene read's device steps on this device link, from now on.
SceneSteps Scenes::steps() {
    // The steps capture this, and SceneReadStart copies them into the background job, so this
    // object has to outlive a running job.
    SceneSteps s;
    // Any takeover of the link from here on ends the read: its answers would come from an
    // amplifier that an update is rewriting, or that runs its boot loader.
    s.linkLost = [this, since = link_.Takeovers()]() -> std::optional<std::string> {
        // Compares a count rather than asking whether the link is taken now, so a takeover that
        // began and ended between two checks is noticed too. In that case there may be no current
        // refusal to quote, and the fixed text is used.
        if (link_.Takeovers() == since) return std::nullopt;
        return link_.LinkRefusal().value_or(link::kUpdateRunningText);
    };
    // Serves twice: SceneReadStart saves the live parameters with it for a later restore, and the
    // job reads each preset with it after calling that preset.
    s.readLive = [this] { return presetCall_.AmpTuneCallPreset(); };
    s.readList = [this]() -> common::Result<std::vector<ListItem>> {
        auto list = presets_.PresetList();
        if (!list.Ok()) return list;
        jsonpath::Json entries = jsonpath::Json::array();
        for (const ListItem& item : *list)
            entries.push_back({{"preset", item.Preset},
                               {"valid", item.Valid},
                               {"name", item.Name},
                               {"crc", item.Crc}});
        common::ConsolePrint("presetname query: " + jsonpath::Dump(entries) + "\n");
        return list;
    };
    // Goes through PresetWrite with a JSON body, so a call made by the scene job gets the same
    // name conversion and checks as one from a request.
    s.callPreset = [this](std::int32_t preset, const std::string& name) -> std::int64_t {
        const std::string body =
            jsonpath::Dump(jsonpath::Json{{"preset", preset}, {"name", name}, {"action", "call"}});
        const std::string replyText = presets_.PresetWrite(body);
        const std::string_view reply = replyText;
        warn("test pstcallres " + body + " " + replyText);
        // PresetWrite leaves rc out when the device gave no answer. That must not pass for
        // success, so it becomes 1, and the job then records the preset as having no data.
        return jsonpath::Exists(reply, "rc") ? jsonpath::Int(reply, "rc") : 1;
    };
    s.writeLive = [this](std::string_view document) { return transfer_.AmpTuneEQWrite(document); };
    s.log = [this](const std::string& line) { warn(line); };
    return s;
}

// Routes a scene request to its handler. A request without a method or type gets an empty string,
// not an envelope.
std::string Scenes::AmpSceneManage(std::string_view payload) {
    warn("scene manage1 " + std::string(payload));
    warn("SceneWriteRestore1");
    const envelope::EnvelopeRequest req = envelope::ReadEnvelope(payload);
    if (req.method.empty() || req.type.empty()) return {};
    warn("SceneWriteRestore2");
    static constexpr envelope::Route<Scenes> kRoutes[] = {
        {"start", "read", &Scenes::SceneRead},
        {"query", "read", &Scenes::SceneReadStatusQuery},
        {"dataget", "read", &Scenes::SceneReadDataGet},
        {"restore", "write", &Scenes::SceneWriteRestore},
        {"set", "write", &Scenes::SceneWriteSet},
        {"erase", "write", &Scenes::SceneWriteErase},
    };
    std::string reply = envelope::Dispatch(*this, kRoutes, req);
    warn("SceneWriteRestore4");
    return reply;
}

std::string Scenes::SceneRead(std::string_view /*body*/) {
    // The live parameters and the preset list are read before this replies; only the calls to the
    // single presets run in the background. An rc of 1 means that a read or restore already holds
    // the claim, or that one of those first reads failed.
    return sceneReply(SceneReadStart(steps(), *sceneRead_));
}

std::string Scenes::SceneReadStatusQuery(std::string_view /*body*/) {
    // The answer is a bare object without the envelope. Progress runs from 0 to 1000, so 3 of 6
    // tasks show as 500.
    const auto c = sceneRead_->Query();
    jsonpath::Json reply = {
        {"progress", c.progress}, {"donetasks", c.doneTasks}, {"numtasks", c.numTasks}};
    // A job that stopped early says why: its progress stays below 1000 for good.
    if (auto why = sceneRead_->Failure()) reply["err"] = *why;
    return jsonpath::Dump(reply);
}

std::string Scenes::SceneReadDataGet(std::string_view /*body*/) {
    // Empty until a first read has begun. While a job runs, the document holds the presets
    // finished so far, so a client should wait for progress 1000 before taking it as complete.
    std::string doc = sceneRead_->Document();
    warn(fmt::format("status progress {} {}", sceneRead_->Query().progress, doc));
    return doc;
}

std::string Scenes::SceneWriteRestore(std::string_view /*body*/) {
    warn("SceneWriteRestore3");
    // Writes back the parameters saved when the last read began. The rc is 1 if nothing was saved
    // yet, if a read is running or if the write fails.
    return sceneReply(SceneRestore(steps(), *sceneRead_));
}

// An error means the exchange itself failed. A refusal by the device is a normal result holding
// its status, so callers have to check both.
common::Result<std::int64_t> Scenes::AmpScenePresetNameWrite(std::string_view data) {
    xact::SceneWriteCmd cmd;
    cmd.Req.Address = kPresetNameBlock;
    cmd.Req.Len = kPresetNameBlockLen;
    cmd.Req.Op = 1;
    cmd.Req.Eq = 1;
    cmd.Req.Data = std::vector<std::uint8_t>(data.begin(), data.end());
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return res.Err();
    return res->Status();
}

std::string Scenes::SceneWriteSet(std::string_view body) {
    const std::int64_t addr = jsonpath::Int(body, "addr");
    if (addr != kPresetNameBlock) return sceneReply(0);  // nothing else is written here
    auto rc = AmpScenePresetNameWrite(jsonpath::String(body, "data"));
    // A failed exchange has no device status to pass on, so it is reported as 1.
    if (!rc.Ok()) {
        common::ConsolePrint("presetname write error " + rc.Err().Text() + "\n");
        return sceneReply(1);
    }
    common::ConsolePrint(fmt::format("presetname write sres {}\n", *rc));
    return sceneReply(*rc);  // the device's answer, refusals included
}

// Erases the range given by "addr" and "len". The reply names the method "sceneErase", not the
// "erase" of the request, and carries no rc when the exchange failed.
std::string Scenes::SceneWriteErase(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("sceneErase").Type("writeRsp");
    xact::SceneEraseCmd cmd;
    cmd.Req.Address = static_cast<std::uint32_t>(jsonpath::Int(body, "addr"));
    cmd.Req.Len = static_cast<std::uint32_t>(jsonpath::Int(body, "len"));
    cmd.Req.Eq = 1;
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("erase scene error:" + res.Err().Text() + "\n");
        return reply.Text();
    }
    common::ConsolePrint("Erase scene res:" + nmp::Describe(*res->Rsp) + "\n");
    // The body is spliced in as JSON, so an empty string has to be written with its quotes.
    return reply.Rc(res->Status()).Body("\"\"").Text();  // the device's answer, refusals included
}

}  // namespace amp::presets
