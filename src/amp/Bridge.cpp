// The request bridge: routes the GUI's byte requests to their handlers by command byte or,
// for a bare JSON request, by its "module" member.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/JsonEnvelope.h"
#include "common/Console.h"
#include "jsonpath/JsonPath.h"

namespace amp {
namespace {

constexpr std::uint8_t kLinkStatus = 3;
constexpr std::uint8_t kImageManage = 7;
constexpr std::uint8_t kOvraManage = 9;
constexpr std::uint8_t kSceneManage = 16;
constexpr std::uint8_t kDspChannelCfg = 19;
constexpr const char* kServiceVersion = "0.1.0";

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string_view textOf(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
    if (from >= bytes.size()) return {};
    return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from};
}

// Whether a request by command byte reaches the device. The service's own version, the link
// status, the layout setting and the scene read's progress and document are answered here.
bool reachesDevice(std::uint8_t command, const EnvelopeRequest& req) {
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
bool updateRequest(const EnvelopeRequest& req) {
    return req.method == "updateStart" || req.method == "updateStatus" ||
           req.method == "updateCancel";
}

// The reply to a request that is not sent: the request's envelope with rc 1 and the reason.
std::string refusalReply(const EnvelopeRequest& req, const std::string& why) {
    EnvelopeReply reply;
    if (!req.module.empty()) reply.Module(req.module);
    if (!req.method.empty()) reply.Method(req.method);
    if (req.type == "read" || req.type == "write") reply.Type(req.type + "Rsp");
    return reply.Body(jsonpath::Dump(jsonpath::Json{{"err", why}})).Text();
}

}  // namespace

std::optional<std::string> AmpInterfaceTemplate::bridgeRefusal(std::uint8_t command,
                                                               std::string_view payload) const {
    auto why = LinkRefusal();
    if (!why) return std::nullopt;
    const EnvelopeRequest req = ReadEnvelope(payload);
    if (!reachesDevice(command, req)) return std::nullopt;
    if (command == kImageManage) {
        // In its boot loader the amplifier serves the image group; an update owns it alone.
        if (*why == kBootLoaderText || updateRequest(req)) return std::nullopt;
    }
    common::ConsolePrint(*why + "\r\n");
    return refusalReply(req, *why);
}

void AmpInterfaceTemplate::registerBridgeHandlers() {
    readHandlers_[kOvraManage] = [](AmpInterfaceTemplate& amp, std::string_view payload) {
        auto reply = amp.OvraManage(payload);
        return std::string(reply.begin(), reply.end());
    };
    registerTuningHandlers();
    registerPresetHandlers();
    registerAdminHandlers();
}

std::vector<std::uint8_t> AmpInterfaceTemplate::AmpReadData(
    const std::vector<std::uint8_t>& request) {
    if (request.empty()) return {0x00, 0x02};

    const std::uint8_t command = request.front();
    if (command == kLinkStatus) {
        // An open link to an amplifier in its boot loader says so; the GUI's form is unchanged.
        if (InBootLoader()) return bytesOf(std::string(R"({"rc":0,"recovery":true})"));
        return bytesOf(EnvelopeReply().Rc(IsOpen() ? 0 : 1).Text());
    }

    if (auto handler = readHandlers_.find(command); handler != readHandlers_.end()) {
        if (auto refused = bridgeRefusal(command, textOf(request, 1))) return bytesOf(*refused);
        return bytesOf(handler->second(*this, textOf(request, 1)));
    }

    auto reply = AmpReqRes(std::string(textOf(request)));
    if (!reply.Ok()) return {};
    return bytesOf(*reply);
}

common::Result<std::string> AmpInterfaceTemplate::AmpReqRes(const std::string& request) {
    auto doc = jsonpath::Parse(request);
    if (!doc.Ok()) return common::Error(common::ErrorKind::InvalidArgument, "invalid json");

    const std::string module = jsonpath::String(*doc, "module");
    auto handler = moduleHandlers_.find(module);
    if (handler == moduleHandlers_.end()) return common::Error("error");
    if (auto why = LinkRefusal()) {
        common::ConsolePrint(*why + "\r\n");
        return refusalReply(ReadEnvelope(request), *why);
    }
    if (module == "mixer2" || module == "eq") common::ConsolePrint(request + "\n");
    return handler->second(*this, request);
}

std::vector<std::uint8_t> AmpInterfaceTemplate::OvraManage(std::string_view payload) {
    EnvelopeRequest req = ReadEnvelope(payload);
    if (req.method == "version" && req.type == "read") return bytesOf(Version(req.body));
    return {};
}

std::string AmpInterfaceTemplate::Version(std::string_view /*body*/) {
    jsonpath::Json body = {{"version", kServiceVersion}};
    return EnvelopeReply()
        .Method("version")
        .Type("readRsp")
        .Rc(0)
        .Body(jsonpath::Dump(body))
        .Text();
}

int AmpInterfaceTemplate::AmpWriteData(const std::vector<std::uint8_t>& request) {
    if (request.empty()) return 1;
    if (Slogger) Slogger->warn("\r\namp Write Data [{}]\r\n", fmt::join(request, " "));
    if (auto handler = writeHandlers_.find(request.front()); handler != writeHandlers_.end()) {
        // Every write handler reaches the device; a refused one reports its failure.
        if (auto why = LinkRefusal()) {
            common::ConsolePrint(*why + "\r\n");
            return 1;
        }
        handler->second(*this, textOf(request, 1));
    }
    return 0;
}

}  // namespace amp
