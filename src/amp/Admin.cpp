// Device administration: the password area, device information, mute and reset.
//
// The password travels from the request to the device and back in the reply only: no console
// line, log entry or trace of these handlers carries it (the protocol layers redact the
// password group's bytes in their own traces).
#include <fmt/format.h>

#include <string>

#include "AdminCommand.h"
#include "amp/AmpInterfaceTemplate.h"
#include "amp/JsonEnvelope.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp {
namespace {

constexpr std::uint8_t kImageManage = 7;
constexpr std::uint8_t kSmsManage = 8;
constexpr std::uint8_t kPasswordManage = 11;
constexpr std::uint8_t kMute = 30;
constexpr std::uint8_t kReset = 31;

}  // namespace

void AmpInterfaceTemplate::registerAdminHandlers() {
    imageUpdate_ = NewLinkImageUpdate(*this);
    readHandlers_[kImageManage] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        return amp.AmpImageManage(payload);
    };
    readHandlers_[kSmsManage] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        return amp.AmpSmsManage(payload);
    };
    readHandlers_[kPasswordManage] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        return amp.AmpPasswordManage(payload);
    };
    readHandlers_[kMute] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        return amp.AmpMute(payload);
    };
    readHandlers_[kReset] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        return amp.AmpReset(payload);
    };
}

std::string AmpInterfaceTemplate::AmpPasswordManage(std::string_view payload) {
    const EnvelopeRequest req = ReadEnvelope(payload);
    if (req.method == "set" && req.type == "write") return PasswordSetWrite(req.body);
    if (req.method == "get" && req.type == "read") return PasswordGetRead(req.body);
    if (req.method == "erase" && req.type == "write") return PasswordEraseWrite(req.body);
    return {};
}

std::string AmpInterfaceTemplate::PasswordSetWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("passwordSet").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();

    xact::PasswordWriteCmd cmd;
    cmd.Address = U32(jsonpath::Int(*doc, "addr"));
    cmd.Len = U32(jsonpath::Int(*doc, "len"));
    const std::string password = jsonpath::String(*doc, "password");
    cmd.Data = std::vector<std::uint8_t>(password.begin(), password.end());
    auto res = RunOnLink(*this, cmd);
    if (!res.Ok()) return reply.Text();
    // The device's own rc is the answer: a refused write must not read as success.
    const std::int64_t rc = res->Status();
    common::ConsolePrint(fmt::format("write password res: {}\n", rc));
    return reply.Rc(rc).Body("").Text();
}

std::string AmpInterfaceTemplate::PasswordGetRead(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("passwordGet").Type("readRsp");
    xact::PasswordReadCmd cmd;
    cmd.Address = U32(jsonpath::Int(body, "addr"));
    cmd.Len = U32(jsonpath::Int(body, "len"));
    auto res = RunOnLink(*this, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("read password error: " + res.Err().Text() + "\n");
        return reply.Text();
    }
    std::string password;
    if (res->Rsp && res->Rsp->Data) password.assign(res->Rsp->Data->begin(), res->Rsp->Data->end());
    const std::int64_t rc = res->Status();
    common::ConsolePrint(fmt::format("read password res: {}\n", rc));
    // An erased area reads 0xFF: Dump turns every invalid UTF-8 sequence into U+FFFD, so the
    // reply stays valid JSON.
    const jsonpath::Json answer = {{"password", std::move(password)}};
    return reply.Rc(rc).Body(jsonpath::Dump(answer)).Text();
}

std::string AmpInterfaceTemplate::PasswordEraseWrite(std::string_view body) {
    EnvelopeReply reply;
    reply.Method("passwordErase").Type("writeRsp");
    xact::PasswordEraseCmd cmd;
    cmd.Address = U32(jsonpath::Int(body, "addr"));
    cmd.Len = U32(jsonpath::Int(body, "len"));
    auto res = RunOnLink(*this, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("erase password error: " + res.Err().Text() + "\n");
        return reply.Text();
    }
    common::ConsolePrint("Erase password res: " +
                         (res->Rsp ? nmp::Describe(*res->Rsp) : std::string("<nil>")) + "\n");
    return reply.Rc(res->Status()).Body("").Text();
}

std::string AmpInterfaceTemplate::AmpSmsManage(std::string_view payload) {
    const EnvelopeRequest req = ReadEnvelope(payload);
    if (req.method == "info" && req.type == "read") return SmsInfoRead(req.body);
    return {};
}

std::string AmpInterfaceTemplate::SmsInfoRead(std::string_view /*body*/) {
    EnvelopeReply reply;
    reply.Method("Info").Type("readRsp");
    xact::SmsInfoReadCmd cmd;
    auto res = RunOnLink(*this, cmd);
    if (!res.Ok() || !res->Rsp) return reply.Text();
    const auto& rsp = *res->Rsp;
    const jsonpath::Json info = {{"name", rsp.Name},
                                 {"sw_ver", rsp.SwVersion},
                                 {"sw_crc", rsp.SwCrc},
                                 {"hw_ver", rsp.HwVersion}};
    return reply.Rc(rsp.Rc).Body(jsonpath::Dump(info)).Text();
}

namespace {

// Mute and reset: a flat {"<key>": n}; "ok" when the device accepts, else a text naming why.
// A request without an integer n sends nothing: read as 0 it would unmute or reset the
// amplifier.
template <class Cmd>
std::string oneValueWrite(AmpInterfaceTemplate& amp, std::string_view payload, const char* key,
                          const char* banner, const char* refused, std::uint32_t Cmd::*field) {
    auto doc = jsonpath::Parse(payload);
    if (!doc.Ok()) return std::string(jsonpath::kInvalidJson);
    const jsonpath::Json* member = jsonpath::Find(*doc, key);
    if (member == nullptr || !member->is_number_integer())
        return fmt::format("{} is not an integer", key);
    const std::int64_t value = jsonpath::IntOf(member);
    common::ConsolePrint(fmt::format("{} {}\n", banner, value));
    Cmd cmd;
    cmd.*field = U32(value);
    auto res = RunOnLink(amp, cmd);
    if (!res.Ok()) return res.Err().Text();
    if (const std::int64_t rc = res->Status(); rc != 0)
        return fmt::format("{}, rc {}", refused, rc);
    return "ok";
}

}  // namespace

std::string AmpInterfaceTemplate::AmpMute(std::string_view payload) {
    return oneValueWrite<xact::MuteWriteCmd>(
        *this, payload, "mute", "---------------- MUTE:", "Mute Fail", &xact::MuteWriteCmd::Mute);
}

std::string AmpInterfaceTemplate::AmpReset(std::string_view payload) {
    return oneValueWrite<xact::ResetWriteCmd>(*this, payload, "reset",
                                              "---------------- RESET:", "Reset Fail",
                                              &xact::ResetWriteCmd::Reset);
}

}  // namespace amp
