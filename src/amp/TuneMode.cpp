// Tune mode: calling, storing and deleting a numbered preset, the clip indicator and the
// amplifier's log level.
#include <fmt/format.h>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/JsonEnvelope.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp {
namespace {

// Preset modes of the tune mode write.
constexpr std::int32_t kModeCall = 0;
constexpr std::int32_t kModeStore = 1;
constexpr std::int32_t kModeDelete = 2;

// Stands in for the clip indicator's reply when the device cannot be asked, with the same two keys
// as a real reply, so the requester reads both alike.
constexpr const char* kCliperFailed = R"({"rc":1,"cliper":0})";

// Turns a body that is not JSON into a null document and a console line, so callers can go on to
// look up members without handling a parse error. A caller for whom default values would be
// harmful must check the body first, as AmpTuneLog does.
jsonpath::Json parseOrNull(std::string_view body) {
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) {
        common::ConsolePrint("Json is not valid!!!\n");
        return nullptr;
    }
    return std::move(doc).Value();
}

}  // namespace

// Maps the request's "type" to a mode number and passes it on with the preset number. An unknown
// type returns an empty string and sends nothing; a failed exchange also returns an empty string,
// so the two look the same to the requester.
std::string AmpInterfaceTemplate::AmpPreset(std::string_view body) {
    common::ConsolePrint(fmt::format("### {}\n", body));
    const jsonpath::Json doc = parseOrNull(body);
    const std::string t = jsonpath::String(doc, "type");
    // The number is narrowed to 32 bits without a range check, so 4294967297 would arrive as 1.
    const auto p = static_cast<std::int32_t>(jsonpath::Int(doc, "preset"));
    common::ConsolePrint(fmt::format("Preset {} {}\n", t, p));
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

// Sends one tune mode write and wraps the device's status in a reply envelope. The session comes
// from GetSesn, so the write is refused during an update or in the boot loader.
common::Result<std::string> AmpInterfaceTemplate::AmpTuneMode(std::int32_t mode,
                                                              std::int32_t preset) {
    auto ss = GetSesn();
    if (!ss.Ok()) return ss.Err();
    xact::TuneModeWriteCmd cmd;
    cmd.Type = mode;
    cmd.Preset = preset;
    // The name is derived from the number, whatever the mode: preset 3 is sent as "preset 3".
    cmd.Name = "preset " + std::to_string(preset);
    auto res = cmd.Run(**ss);
    if (!res.Ok()) return res.Err();
    const std::int64_t rc = res->Status();
    common::ConsolePrint("==== Tune Mode status " + nmp::Describe(*res->Rsp) + "\n");
    common::ConsolePrint(fmt::format("==== Tune Mode: {}\n", rc));
    // A nonzero rc is still a successful Result: the refusal travels inside the reply text, while
    // an error Result means the exchange itself failed.
    std::string reply = EnvelopeReply().Rc(rc).Text();
    if (Slogger) Slogger->warn("preset call out {}", reply);
    return reply;
}

// Reads the clip indicator and returns it with the device's rc as JSON, for example rc 0 and
// cliper 1. Errors go back to the caller, which picks the substitute reply.
common::Result<std::string> AmpInterfaceTemplate::AmpTuneCliperStatus() {
    auto ss = GetSesn();
    if (!ss.Ok()) return ss.Err();
    xact::TuneCliperReadCmd cmd;
    auto res = cmd.Run(**ss);
    if (!res.Ok()) return res.Err();
    const std::int64_t rc = res->Status();
    const std::int32_t status = res->Rsp->Cliper;
    common::ConsolePrint(fmt::format("##TuneCliper status {}, rc: {} \r\n", status, rc));
    jsonpath::Json reply = jsonpath::Json::object();
    reply["rc"] = rc;
    reply["cliper"] = status;
    return jsonpath::Dump(reply);
}

// Ok means only that the body was valid JSON. The result of the device write is dropped here,
// since AmpTuneLogLevel has already printed any error.
common::Status AmpInterfaceTemplate::AmpTuneLog(std::string_view body) {
    common::ConsolePrint(fmt::format("### {}\n", body));
    // Read as level 0, a request that is not JSON would change the device's log level.
    if (!jsonpath::Valid(body)) return common::Error(std::string(jsonpath::kInvalidJson));
    const jsonpath::Json doc = parseOrNull(body);
    (void)AmpTuneLogLevel(static_cast<std::int32_t>(jsonpath::Int(doc, "level")));
    return common::Ok();
}

// Fails when no session is available or the exchange fails. The status the device answers with is
// printed but does not change the result.
common::Status AmpInterfaceTemplate::AmpTuneLogLevel(std::int32_t level) {
    auto ss = GetSesn();
    if (!ss.Ok()) {
        common::ConsolePrint("Log Level error " + ss.Err().Text() + "\n");
        return ss.Err();
    }
    xact::TuneLogWriteCmd cmd;
    cmd.Level = level;
    auto res = cmd.Run(**ss);
    if (!res.Ok()) {
        common::ConsolePrint("Log Level error " + res.Err().Text() + "\n");
        return res.Err();
    }
    common::ConsolePrint(fmt::format("##Log Leve status:: {}\n", res->Status()));
    return common::Ok();
}

// The handlers' places in the request bridge.
void AmpInterfaceTemplate::registerTuningHandlers() {
    // The handlers capture nothing and receive the object as an argument, so the table entries
    // hold no pointer to it. A failed read is answered with an empty string.
    readHandlers_[1] = [](AmpInterfaceTemplate& amp, std::string_view) {
        auto reply = amp.AmpTuneCallPreset();
        std::string text = reply.Ok() ? std::move(reply).Value() : std::string();
        if (amp.Slogger) amp.Slogger->warn("test pc tool eqcmd id {}", text);
        return text;
    };
    readHandlers_[4] = [](AmpInterfaceTemplate& amp, std::string_view body) {
        return amp.AmpPreset(body);
    };
    // Unlike the preset handlers, a failure here is answered with a JSON document, kCliperFailed,
    // carrying rc 1.
    readHandlers_[6] = [](AmpInterfaceTemplate& amp, std::string_view) {
        auto reply = amp.AmpTuneCliperStatus();
        return reply.Ok() ? std::move(reply).Value() : std::string(kCliperFailed);
    };
    readHandlers_[13] = [](AmpInterfaceTemplate& amp, std::string_view body) {
        return amp.AmpEQWrite(body);
    };
    readHandlers_[19] = [](AmpInterfaceTemplate& amp, std::string_view body) {
        return amp.AmpDSPChCfg(body);
    };
    // Write handlers return nothing, so the requester does not learn the outcome of the write.
    writeHandlers_[1] = [](AmpInterfaceTemplate& amp, std::string_view body) {
        if (!jsonpath::Valid(body)) return;  // not a parameter document: nothing to write
        (void)amp.AmpTuneEQWrite(body);
    };
    writeHandlers_[5] = [](AmpInterfaceTemplate& amp, std::string_view body) {
        (void)amp.AmpTuneLog(body);
    };
    // Module handlers are found by name rather than number and get the request as a string, which
    // they pass on unchanged.
    moduleHandlers_["gain"] = [](AmpInterfaceTemplate& amp, const std::string& request) {
        return amp.SrvGainManage(request);
    };
    moduleHandlers_["mixer2"] = [](AmpInterfaceTemplate& amp, const std::string& request) {
        return amp.SrvMixerManage(request);
    };
    moduleHandlers_["eq"] = [](AmpInterfaceTemplate& amp, const std::string& request) {
        return amp.SrvEQManage(request);
    };
}

}  // namespace amp
