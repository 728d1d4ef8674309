// The request bridge: routes the GUI's byte requests to their handlers by command byte or,
// for a bare JSON request, by its "module" member.
#include "amp/bridge/Bridge.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include <string>

#include "amp/admin/Admin.h"
#include "amp/bridge/CommandBytes.h"
#include "amp/envelope/JsonEnvelope.h"
#include "amp/link/Link.h"
#include "amp/presets/Presets.h"
#include "amp/presets/Scenes.h"
#include "amp/tuning/ModuleRequests.h"
#include "amp/tuning/PresetCall.h"
#include "amp/tuning/TuneMode.h"
#include "amp/tuning/TuneTransfer.h"
#include "amp/update/ImageRequests.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"

namespace amp::bridge {
namespace {

constexpr const char* kServiceVersion = "0.1.0";

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string_view textOf(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
    if (from >= bytes.size()) return {};
    return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from};
}

// Whether a request by command byte reaches the device. The service's own version, the link
// status, the layout setting and the scene read's progress and document are answered here.
bool reachesDevice(std::uint8_t command, const envelope::EnvelopeRequest& req) {
    switch (command) {
        case kLinkStatus:
        case kOvraManage:
        case kDspChannelCfg:
            return false;
        case kSceneManage:
            return !(req.type == "read" && (req.method == "query" || req.method == "dataget"));
        default:
            return true;
    }
}

// The image requests that may run while an update owns the link: the update's own requests.
bool updateRequest(const envelope::EnvelopeRequest& req) {
    return req.method == "updateStart" || req.method == "updateStatus" ||
           req.method == "updateCancel";
}

// The reply to a request that is not sent: the request's envelope with rc 1 and the reason.
std::string refusalReply(const envelope::EnvelopeRequest& req, const std::string& why) {
    envelope::EnvelopeReply reply;
    if (!req.module.empty()) reply.Module(req.module);
    if (!req.method.empty()) reply.Method(req.method);
    if (req.type == "read" || req.type == "write") reply.Type(req.type + "Rsp");
    return reply.Body(jsonpath::Dump(jsonpath::Json{{"err", why}})).Text();
}

}  // namespace

std::optional<std::string> Bridge::bridgeRefusal(std::uint8_t command,
                                                 std::string_view payload) const {
    auto why = link_.LinkRefusal();
    if (!why) return std::nullopt;
    const envelope::EnvelopeRequest req = envelope::ReadEnvelope(payload);
    if (!reachesDevice(command, req)) return std::nullopt;
    if (command == kImageManage) {
        // In its boot loader the amplifier serves the image group; an update owns it alone.
        if (*why == link::kBootLoaderText || updateRequest(req)) return std::nullopt;
    }
    common::ConsolePrint(*why + "\r\n");
    return refusalReply(req, *why);
}

Bridge::Bridge(link::Link& link, Handlers h) : link_(link) {
    // The bridge's own answers: the link status and the service's version.
    readHandlers_[kLinkStatus] = [this](std::string_view) {
        // An open link to an amplifier in its boot loader says so; the GUI's form is unchanged.
        if (link_.InBootLoader()) return std::string(R"({"rc":0,"recovery":true})");
        return envelope::EnvelopeReply().Rc(link_.IsOpen() ? 0 : 1).Text();
    };
    readHandlers_[kOvraManage] = [this](std::string_view payload) {
        auto reply = OvraManage(payload);
        return std::string(reply.begin(), reply.end());
    };

    // Tuning.
    readHandlers_[kParameterSet] = [this, h](std::string_view) {
        auto reply = h.presetCall.AmpTuneCallPreset();
        std::string text = reply.Ok() ? std::move(reply).Value() : std::string();
        if (auto* log = link_.Log()) log->warn("test pc tool eqcmd id {}", text);
        return text;
    };
    readHandlers_[kTunePreset] = [h](std::string_view body) { return h.tuneMode.AmpPreset(body); };
    readHandlers_[kClipStatus] = [h](std::string_view) {
        auto reply = h.tuneMode.AmpTuneCliperStatus();
        return reply.Ok() ? std::move(reply).Value() : std::string(tuning::kCliperFailed);
    };
    readHandlers_[kEqWrite] = [h](std::string_view body) { return h.transfer.AmpEQWrite(body); };
    readHandlers_[kDspChannelCfg] = [h](std::string_view body) {
        return h.transfer.AmpDSPChCfg(body);
    };
    writeHandlers_[kParameterSet] = [h](std::string_view body) {
        if (!jsonpath::Valid(body)) return;  // not a parameter document: nothing to write
        (void)h.transfer.AmpTuneEQWrite(body);
    };
    writeHandlers_[kDeviceLogLevel] = [h](std::string_view body) {
        (void)h.tuneMode.AmpTuneLog(body);
    };
    moduleHandlers_["gain"] = [h](const std::string& request) {
        return h.modules.SrvGainManage(request);
    };
    moduleHandlers_["mixer2"] = [h](const std::string& request) {
        return h.modules.SrvMixerManage(request);
    };
    moduleHandlers_["eq"] = [h](const std::string& request) {
        return h.modules.SrvEQManage(request);
    };

    // Presets and scenes.
    readHandlers_[kPreset2] = [h](std::string_view payload) {
        return h.presets.AmpPreset2(payload);
    };
    readHandlers_[kSceneManage] = [h](std::string_view payload) {
        return h.scenes.AmpSceneManage(payload);
    };

    // Administration and firmware.
    readHandlers_[kImageManage] = [h](std::string_view payload) {
        return h.images.AmpImageManage(payload);
    };
    readHandlers_[kSmsManage] = [h](std::string_view payload) {
        return h.admin.AmpSmsManage(payload);
    };
    readHandlers_[kPasswordManage] = [h](std::string_view payload) {
        return h.admin.AmpPasswordManage(payload);
    };
    readHandlers_[kMute] = [h](std::string_view payload) { return h.admin.AmpMute(payload); };
    readHandlers_[kReset] = [h](std::string_view payload) { return h.admin.AmpReset(payload); };
}

std::vector<std::uint8_t> Bridge::ReadBytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& [command, handler] : readHandlers_) bytes.push_back(command);
    return bytes;
}

std::vector<std::uint8_t> Bridge::WriteBytes() const {
    std::vector<std::uint8_t> bytes;
    for (const auto& [command, handler] : writeHandlers_) bytes.push_back(command);
    return bytes;
}

std::vector<std::uint8_t> Bridge::AmpReadData(const std::vector<std::uint8_t>& request) {
    if (request.empty()) return {0x00, 0x02};

    const std::uint8_t command = request.front();
    if (auto handler = readHandlers_.find(command); handler != readHandlers_.end()) {
        if (auto refused = bridgeRefusal(command, textOf(request, 1))) return bytesOf(*refused);
        return bytesOf(handler->second(textOf(request, 1)));
    }

    auto reply = AmpReqRes(std::string(textOf(request)));
    if (!reply.Ok()) return {};
    return bytesOf(*reply);
}

common::Result<std::string> Bridge::AmpReqRes(const std::string& request) {
    auto doc = jsonpath::Parse(request);
    if (!doc.Ok()) return common::Error(common::ErrorKind::InvalidArgument, "invalid json");

    const std::string module = jsonpath::String(*doc, "module");
    auto handler = moduleHandlers_.find(module);
    if (handler == moduleHandlers_.end()) return common::Error("error");
    if (auto why = link_.LinkRefusal()) {
        common::ConsolePrint(*why + "\r\n");
        return refusalReply(envelope::ReadEnvelope(request), *why);
    }
    if (module == "mixer2" || module == "eq") common::ConsolePrint(request + "\n");
    return handler->second(request);
}

std::vector<std::uint8_t> Bridge::OvraManage(std::string_view payload) {
    envelope::EnvelopeRequest req = envelope::ReadEnvelope(payload);
    if (req.method == "version" && req.type == "read") return bytesOf(Version(req.body));
    return {};
}

std::string Bridge::Version(std::string_view /*body*/) {
    jsonpath::Json body = {{"version", kServiceVersion}};
    return envelope::EnvelopeReply()
        .Method("version")
        .Type("readRsp")
        .Rc(0)
        .Body(jsonpath::Dump(body))
        .Text();
}

int Bridge::AmpWriteData(const std::vector<std::uint8_t>& request) {
    if (request.empty()) return 1;
    if (auto* log = link_.Log()) log->warn("\r\namp Write Data [{}]\r\n", fmt::join(request, " "));
    if (auto handler = writeHandlers_.find(request.front()); handler != writeHandlers_.end()) {
        // Every write handler reaches the device; a refused one reports its failure.
        if (auto why = link_.LinkRefusal()) {
            common::ConsolePrint(*why + "\r\n");
            return 1;
        }
        handler->second(textOf(request, 1));
    }
    return 0;
}

}  // namespace amp::bridge
