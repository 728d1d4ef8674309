// Presets: the list of the six presets with their names and checksums, reading one, and
// calling, storing or deleting one under a name.
#include "amp/presets/Presets.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <limits>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/envelope/Routes.h"
#include "amp/link/Link.h"
#include "amp/presets/PresetName.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::presets {
namespace {

// Presets are numbered from 1 on the device, so PresetList asks for 1 to 6.
constexpr std::int32_t kPresetCount = 6;
constexpr const char* kParamListName = "allpatst";

// Narrows a number from the request by clamping instead of wrapping: 3000000000 becomes
// 2147483647, not a negative or a small number that might name a real preset.
std::int32_t toInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

jsonpath::Json entryJson(const ListItem& item) {
    return jsonpath::Json{
        {"preset", item.Preset}, {"valid", item.Valid}, {"name", item.Name}, {"crc", item.Crc}};
}

// Stands in for a preset that could not be read, so the list keeps its length and order. The scene
// job depends on both: it takes the preset number from the position in the list and skips an entry
// whose name is empty.
ListItem invalidEntry(std::int32_t preset) { return ListItem{preset, false, "", 0}; }

std::string listReply(const std::string& method, const std::vector<ListItem>& list) {
    jsonpath::Json entries = jsonpath::Json::array();
    for (const ListItem& item : list) entries.push_back(entryJson(item));
    // The body is spliced in as nested JSON, so names holding quotes, backslashes or control
    // characters stay intact and the reply stays valid JSON.
    return envelope::EnvelopeReply()
        .Method(method)
        .Type("readRsp")
        .Rc(0)
        .Body(jsonpath::Dump(jsonpath::Json{{"list", std::move(entries)}}))
        .Text();
}

// Gives the type code sent to the device. The match is exact and case-sensitive; -1 marks an
// unknown action, which PresetWrite turns away before anything is sent.
std::int64_t actionType(const std::string& action) {
    if (action == "call") return 0;
    if (action == "store") return 1;
    if (action == "delete") return 2;
    return -1;
}

}  // namespace

// The method and type of the envelope together pick the handler, which is why "preset" can stand
// in the table twice, once for reading and once for writing.
std::string Presets::AmpPreset2(std::string_view payload) {
    if (auto* log = link_.Log()) log->warn("preset out");
    static constexpr envelope::Route<Presets> kRoutes[] = {
        {"presetAll", "read", &Presets::PresetAllRead},
        {"presetAllParam", "read", &Presets::PresetAllParamRead},
        {"preset", "read", &Presets::PresetRead},
        {"preset", "write", &Presets::PresetWrite},
    };
    return envelope::Dispatch(*this, kRoutes, envelope::ReadEnvelope(payload));
}

// Asks the device for one preset after the other. A failed exchange or a nonzero rc costs only
// that entry, but a name that cannot be converted ends the whole read with an error. A successful
// result therefore holds six entries in preset order, some of them possibly invalid.
common::Result<std::vector<ListItem>> Presets::PresetList() {
    std::vector<ListItem> list;
    for (std::int32_t n = 1; n <= kPresetCount; ++n) {
        xact::TuneModeReadCmd cmd;
        cmd.Req.Preset = n;
        auto res = link::Run(link_, cmd);
        // Since link errors do not end the loop, a lost link still yields a full list of invalid
        // entries. A caller that must tell this from empty presets has to check the link itself,
        // as SceneReadStart does.
        if (!res.Ok()) {
            list.push_back(invalidEntry(n));
            continue;
        }
        const nmp::TuneModeReadRsp& rsp = *res->Rsp;
        common::ConsolePrint(fmt::format("the Preset read {}\n", nmp::Describe(rsp)));
        if (rsp.Rc != 0) {
            list.push_back(invalidEntry(n));
            continue;
        }
        auto name = PresetNameFromDevice(*nameEncoding_, rsp.Name);
        if (!name.Ok()) {
            common::ConsolePrint("转换到 UTF-8 错误:" + name.Err().Text() + "\n");
            return name.Err();
        }
        list.push_back(ListItem{n, true, std::move(*name), rsp.Crc});
    }
    return list;
}

std::string Presets::PresetAllRead(std::string_view /*body*/) {
    // The failure reply has no rc and no body. It is built first because the log line carries it
    // on each call, also when the read then succeeds.
    const std::string failed = envelope::EnvelopeReply().Method("presetAll").Type("readRsp").Text();
    if (auto* log = link_.Log()) log->warn("preset out {}", failed);
    auto list = PresetList();
    if (!list.Ok()) return failed;
    return listReply("presetAll", *list);
}

std::string Presets::PresetAllParamRead(std::string_view /*body*/) {
    auto list = PresetList();
    if (!list.Ok())
        return envelope::EnvelopeReply().Method("presetAllParam").Type("readRsp").Text();
    // Replaces each real name by one fixed name and keeps the checksums. Invalid entries keep
    // their empty name.
    for (ListItem& item : *list)
        if (item.Valid) item.Name = kParamListName;
    return listReply("presetAllParam", *list);
}

// The reply is filled in stages, so what it holds shows how far the read got: no rc when the body
// did not parse or the exchange failed, an rc alone when the name could not be converted, and rc
// with body otherwise.
std::string Presets::PresetRead(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("preset").Type("readRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();

    xact::TuneModeReadCmd cmd;
    cmd.Req.Preset = toInt32(jsonpath::Int(*doc, "preset"));
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return reply.Text();
    const nmp::TuneModeReadRsp& rsp = *res->Rsp;
    common::ConsolePrint(fmt::format("the Preset read {}\n", nmp::Describe(rsp)));
    // Set before the name is converted, so the device's rc is reported even if the conversion
    // fails below.
    reply.Rc(rsp.Rc);

    auto name = PresetNameFromDevice(*nameEncoding_, rsp.Name);
    if (!name.Ok()) {
        common::ConsolePrint("转换到 UTF-8 错误:" + name.Err().Text() + "\n");
        return reply.Text();
    }
    // Name and checksum go out whatever the device's rc.
    return reply.Body(jsonpath::Dump(jsonpath::Json{{"name", *name}, {"crc", rsp.Crc}})).Text();
}

// Calls, stores or deletes a preset, depending on the action in the body. An rc appears in the
// reply only if the device answered; the scene read's callPreset step counts a reply without one
// as a failure.
std::string Presets::PresetWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("preset").Type("writeRsp");
    if (auto* log = link_.Log()) log->warn("test pstcallres1");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();
    if (auto* log = link_.Log()) log->warn("test pstcallres2");

    const std::int32_t preset = toInt32(jsonpath::Int(*doc, "preset"));
    const std::string name = jsonpath::String(*doc, "name");
    const std::string action = jsonpath::String(*doc, "action");

    // The name is converted before the action is looked at, so a name the device encoding cannot
    // take stops a call or delete as well as a store.
    auto deviceName = PresetNameToDevice(*nameEncoding_, name);
    if (!deviceName.Ok()) {
        common::ConsolePrint("转换到 GB2312 错误:" + deviceName.Err().Text() + "\n");
        return reply.Text();
    }
    const std::int64_t type = actionType(action);
    if (type < 0) return reply.Text();

    xact::TuneModeWriteCmd cmd;
    cmd.Req.Type = static_cast<std::int32_t>(type);
    cmd.Req.Preset = preset;
    cmd.Req.Name = std::move(*deviceName);
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return reply.Text();
    common::ConsolePrint(fmt::format("the Preset write {}\n", nmp::Describe(*res->Rsp)));
    return reply.Rc(res->Rsp->Rc).Text();
}

}  // namespace amp::presets
