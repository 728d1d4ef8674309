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
constexpr std::uint8_t kOvraManage = 9;
constexpr const char* kServiceVersion = "0.1.0";

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::string_view textOf(const std::vector<std::uint8_t>& bytes, std::size_t from = 0) {
    if (from >= bytes.size()) return {};
    return {reinterpret_cast<const char*>(bytes.data()) + from, bytes.size() - from};
}

}  // namespace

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
    if (command == kLinkStatus) return bytesOf(EnvelopeReply().Rc(IsOpen() ? 0 : 1).Text());

    if (auto handler = readHandlers_.find(command); handler != readHandlers_.end())
        return bytesOf(handler->second(*this, textOf(request, 1)));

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
    if (auto handler = writeHandlers_.find(request.front()); handler != writeHandlers_.end())
        handler->second(*this, textOf(request, 1));
    return 0;
}

}  // namespace amp
