// Tune mode: calling, storing and deleting a numbered preset, the clip indicator and the
// amplifier's log level.
#include "amp/tuning/TuneMode.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/link/Link.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::tuning {
namespace {

// Preset modes of the tune mode write.
constexpr std::int32_t kModeCall = 0;
constexpr std::int32_t kModeStore = 1;
constexpr std::int32_t kModeDelete = 2;

// Gives callers a document in every case: text that does not parse leaves a console line and
// becomes JSON null, so the field reads that follow need no error branch of their own.
jsonpath::Json parseOrNull(std::string_view body) {
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) {
        common::ConsolePrint("Json is not valid!!!\n");
        return nullptr;
    }
    return std::move(doc).Value();
}

}  // namespace

// Maps the request's "type" to a mode number: type "store" with preset 3 becomes AmpTuneMode(1,
// 3). An empty string comes back both for an unknown type, where nothing is sent, and for a failed
// exchange, whose error text is dropped here.
std::string TuneMode::AmpPreset(std::string_view body) {
    common::ConsolePrint(fmt::format("### {}\n", body));
    const jsonpath::Json doc = parseOrNull(body);
    const std::string t = jsonpath::String(doc, "type");
    const auto p = static_cast<std::int32_t>(jsonpath::Int(doc, "preset"));
    common::ConsolePrint(fmt::format("Preset {} {}\n", t, p));
    // Left unset on purpose: each branch below either assigns it or returns.
    std::int32_t mode;
    if (t == "call")
        mode = kModeCall;
    else if (t == "store")
        mode = kModeStore;
    else if (t == "delete")
        mode = kModeDelete;
    else
        return {};
    auto reply = AmpTuneMode(mode, p);
    return reply.Ok() ? std::move(reply).Value() : std::string();
}

// Only a failed exchange is returned as an error. A status the device answers with, zero or not,
// travels in the reply's rc, so a caller must look there to learn whether the preset action was
// accepted.
common::Result<std::string> TuneMode::AmpTuneMode(std::int32_t mode, std::int32_t preset) {
    xact::TuneModeWriteCmd cmd;
    cmd.Req.Type = mode;
    cmd.Req.Preset = preset;
    cmd.Req.Name = "preset " + std::to_string(preset);
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return res.Err();
    const std::int64_t rc = res->Status();
    common::ConsolePrint("==== Tune Mode status " + nmp::Describe(*res->Rsp) + "\n");
    common::ConsolePrint(fmt::format("==== Tune Mode: {}\n", rc));
    std::string reply = envelope::EnvelopeReply().Rc(rc).Text();
    if (auto* log = link_.Log()) log->warn("preset call out {}", reply);
    return reply;
}

// The indicator is passed on next to the device's status without judging either: status 0 and
// indicator 1 give rc 0 and cliper 1.
common::Result<std::string> TuneMode::AmpTuneCliperStatus() {
    xact::TuneCliperReadCmd cmd;
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return res.Err();
    const std::int64_t rc = res->Status();
    const std::int32_t status = res->Rsp->Cliper;
    common::ConsolePrint(fmt::format("##TuneCliper status {}, rc: {} \r\n", status, rc));
    jsonpath::Json reply = jsonpath::Json::object();
    reply["rc"] = rc;
    reply["cliper"] = status;
    return jsonpath::Dump(reply);
}

common::Status TuneMode::AmpTuneLog(std::string_view body) {
    common::ConsolePrint(fmt::format("### {}\n", body));
    // Read as level 0, a request that is not JSON would change the device's log level.
    if (!jsonpath::Valid(body)) return common::Error(std::string(jsonpath::kInvalidJson));
    // The text has just passed the validity check, so the null fallback is not expected here.
    const jsonpath::Json doc = parseOrNull(body);
    (void)AmpTuneLogLevel(static_cast<std::int32_t>(jsonpath::Int(doc, "level")));
    // Ok means the request was valid JSON and the level was handed on; a failed exchange shows up
    // only on the console.
    return common::Ok();
}

// A non-zero device status is printed and still returns Ok; only a failed exchange is an error.
common::Status TuneMode::AmpTuneLogLevel(std::int32_t level) {
    xact::TuneLogWriteCmd cmd;
    cmd.Req.Level = level;
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("Log Level error " + res.Err().Text() + "\n");
        return res.Err();
    }
    common::ConsolePrint(fmt::format("##Log Leve status:: {}\n", res->Status()));
    return common::Ok();
}

}  // namespace amp::tuning
