// Device administration: the password area, device information, mute and reset.
//
// The password travels from the request to the device and back in the reply only: no console
// line, log entry or trace of these handlers carries it (the protocol layers redact the
// password group's bytes in their own traces).
#include "amp/admin/Admin.h"

#include <fmt/format.h>

#include <string>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/envelope/Routes.h"
#include "amp/link/Link.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::admin {
namespace {

/// A JSON integer as the device's 32-bit unsigned field: its low 32 bits.
std::uint32_t U32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

std::string Admin::AmpPasswordManage(std::string_view payload) {
    static constexpr envelope::Route<Admin> kRoutes[] = {
        {"set", "write", &Admin::PasswordSetWrite},
        {"get", "read", &Admin::PasswordGetRead},
        {"erase", "write", &Admin::PasswordEraseWrite},
    };
    return envelope::Dispatch(*this, kRoutes, envelope::ReadEnvelope(payload));
}

std::string Admin::PasswordSetWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("passwordSet").Type("writeRsp");
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return reply.Text();

    xact::PasswordWriteCmd cmd;
    cmd.Req.Address = U32(jsonpath::Int(*doc, "addr"));
    cmd.Req.Len = U32(jsonpath::Int(*doc, "len"));
    const std::string password = jsonpath::String(*doc, "password");
    cmd.Req.Data = std::vector<std::uint8_t>(password.begin(), password.end());
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) return reply.Text();
    // The device's own rc is the answer: a refused write must not read as success.
    const std::int64_t rc = res->Status();
    common::ConsolePrint(fmt::format("write password res: {}\n", rc));
    return reply.Rc(rc).Body("").Text();
}

std::string Admin::PasswordGetRead(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("passwordGet").Type("readRsp");
    xact::PasswordReadCmd cmd;
    cmd.Req.Address = U32(jsonpath::Int(body, "addr"));
    cmd.Req.Len = U32(jsonpath::Int(body, "len"));
    auto res = link::Run(link_, cmd);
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

std::string Admin::PasswordEraseWrite(std::string_view body) {
    envelope::EnvelopeReply reply;
    reply.Method("passwordErase").Type("writeRsp");
    xact::PasswordEraseCmd cmd;
    cmd.Req.Address = U32(jsonpath::Int(body, "addr"));
    cmd.Req.Len = U32(jsonpath::Int(body, "len"));
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("erase password error: " + res.Err().Text() + "\n");
        return reply.Text();
    }
    common::ConsolePrint("Erase password res: " +
                         (res->Rsp ? nmp::Describe(*res->Rsp) : std::string("<nil>")) + "\n");
    return reply.Rc(res->Status()).Body("").Text();
}

std::string Admin::AmpSmsManage(std::string_view payload) {
    static constexpr envelope::Route<Admin> kRoutes[] = {
        {"info", "read", &Admin::SmsInfoRead},
    };
    return envelope::Dispatch(*this, kRoutes, envelope::ReadEnvelope(payload));
}

std::string Admin::SmsInfoRead(std::string_view /*body*/) {
    envelope::EnvelopeReply reply;
    reply.Method("Info").Type("readRsp");
    xact::SmsInfoReadCmd cmd;
    auto res = link::Run(link_, cmd);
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
std::string oneValueWrite(link::Link& device, std::string_view payload, const char* key,
                          const char* banner, const char* refused,
                          std::uint32_t decltype(Cmd::Req)::*field) {
    auto doc = jsonpath::Parse(payload);
    if (!doc.Ok()) return std::string(jsonpath::kInvalidJson);
    const jsonpath::Json* member = jsonpath::Find(*doc, key);
    if (member == nullptr || !member->is_number_integer())
        return fmt::format("{} is not an integer", key);
    const std::int64_t value = jsonpath::IntOf(member);
    common::ConsolePrint(fmt::format("{} {}\n", banner, value));
    Cmd cmd;
    cmd.Req.*field = U32(value);
    auto res = link::Run(device, cmd);
    if (!res.Ok()) return res.Err().Text();
    if (const std::int64_t rc = res->Status(); rc != 0)
        return fmt::format("{}, rc {}", refused, rc);
    return "ok";
}

}  // namespace

std::string Admin::AmpMute(std::string_view payload) {
    return oneValueWrite<xact::MuteWriteCmd>(
        link_, payload, "mute", "---------------- MUTE:", "Mute Fail", &nmp::MuteWriteReq::Mute);
}

std::string Admin::AmpReset(std::string_view payload) {
    return oneValueWrite<xact::ResetWriteCmd>(link_, payload, "reset",
                                              "---------------- RESET:", "Reset Fail",
                                              &nmp::ResetWriteReq::Reset);
}

}  // namespace amp::admin
