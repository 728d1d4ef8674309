// Module requests: the GUI's JSON requests for the "eq", "gain" and "mixer2" modules, which
// write a whole document, one gain record or one mixer cell, or read one gain record.
#include "amp/tuning/ModuleRequests.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/tuning/TuneTransfer.h"
#include "common/Console.h"
#include "eq/EqService.h"
#include "hexa/Image.h"
#include "jsonpath/JsonPath.h"

namespace amp::tuning {
namespace {

constexpr const char* kInvalidJson = "invalid json";
constexpr const char* kNoSingleGain = "Gain Array is not 1";
constexpr const char* kNothingToWrite = "Nothing to write: no such channel or input";

common::Error error(const char* text) { return common::Error(text); }

// A document with `body` (valid JSON) as the only element of `member`, built the way the
// device side expects: the element in its compact form embedded as a string, then unquoted by
// envelope::JsonRemoveEscape (which also drops every backslash of the body).
std::string wrapElement(const char* member, const std::string& body) {
    jsonpath::Json doc = jsonpath::Json::object();
    doc[member] = jsonpath::Json::array({jsonpath::Dump(*jsonpath::Parse(body))});
    return envelope::JsonRemoveEscape(jsonpath::Dump(doc));
}

// "body" as text: the content of a string, any other value as written. The body is never
// built as a tree here: for the "eq" module it is a whole parameter document, which the codec
// reads itself within the layout's bounds, however long the text.
std::string bodyText(std::optional<std::string_view> body) {
    if (!body) return {};
    if (body->front() == '"') return jsonpath::StringOf(&*jsonpath::Parse(*body));
    return std::string(*body);
}

using WriteFn = common::Result<std::string> (ModuleRequests::*)(const std::string&);

// The dispatch shared by the three modules: check the request, then call the write handler
// for "set"/"write" and the gain read for "get"/"read".
common::Result<std::string> manage(ModuleRequests& amp, const std::string& request,
                                   const char* module, const char* invalidJson, WriteFn write) {
    auto doc = jsonpath::ParseApart(request, "body");
    if (!doc.Ok()) return error(invalidJson);
    if (jsonpath::String(doc->rest, "module") != module) return error("invalide module");
    const std::string method = jsonpath::String(doc->rest, "method");
    const std::string type = jsonpath::String(doc->rest, "type");
    const std::string body = bodyText(doc->member);
    if (method.empty() || type.empty()) return error("method or type error");
    if (method == "set" && type == "write") {
        if (write == &ModuleRequests::SrvMixer2Write) common::ConsolePrint("body: " + body + "\n");
        return (amp.*write)(body);
    }
    if (method == "get" && type == "read") return amp.SrvGainRead(body);
    return error("error");
}

}  // namespace

common::Result<std::string> ModuleRequests::SrvEQManage(const std::string& request) {
    return manage(*this, request, "eq", "invalidjson", &ModuleRequests::SrvEQWrite);
}

common::Result<std::string> ModuleRequests::SrvGainManage(const std::string& request) {
    return manage(*this, request, "gain", "invalidjson", &ModuleRequests::SrvGainWrite);
}

common::Result<std::string> ModuleRequests::SrvMixerManage(const std::string& request) {
    return manage(*this, request, "mixer2", kInvalidJson, &ModuleRequests::SrvMixer2Write);
}

namespace {

common::Result<std::string> writeDocument(TuneTransfer& transfer, const char* module,
                                          const std::string& body, const char* member,
                                          const char* trace) {
    if (!jsonpath::Valid(body)) return error(kInvalidJson);
    const std::string document = member ? wrapElement(member, body) : body;
    // The encoder skips a record the layout has no place for (a channel or input the amplifier
    // does not have): a write of nothing would succeed without changing anything.
    hexa::Image probe;
    // A document with an array longer than the layout has room for is refused with the
    // codec's reason.
    if (auto st = eq::NewForCurrentLayout()->EqEncode(document, probe); !st.Ok()) return st.Err();
    if (probe.Empty()) return error(kNothingToWrite);
    common::ConsolePrint(member ? fmt::format("{} {} {}\n", trace, body, document)
                                : fmt::format("{} {}\n", trace, body));
    if (auto st = transfer.AmpTuneEQWrite(document); !st.Ok()) return st.Err();
    return envelope::EnvelopeReply().Module(module).Method("set").Type("writeRsp").Rc(0).Text();
}

}  // namespace

common::Result<std::string> ModuleRequests::SrvEQWrite(const std::string& body) {
    return writeDocument(transfer_, "eq", body, nullptr, " EQ Write");
}

common::Result<std::string> ModuleRequests::SrvGainWrite(const std::string& body) {
    return writeDocument(transfer_, "gain", body, "Gain", " Gain Write");
}

common::Result<std::string> ModuleRequests::SrvMixer2Write(const std::string& body) {
    return writeDocument(transfer_, "mixer2", body, "Mixer2", " Mixer2 Write");
}

common::Result<std::string> ModuleRequests::SrvGainRead(const std::string& body) {
    auto doc = jsonpath::Parse(body);
    if (!doc.Ok()) return error(kInvalidJson);
    const std::int64_t n = jsonpath::Int(*doc, "channel");
    // The gain region of the layout in use: a fixed 16-output address could never be read
    // back on a 12-output amplifier.
    const auto codec = eq::NewForCurrentLayout();  // owns the layout read below
    const eq::Layout& layout = codec->GetLayout();
    // Only a channel of the layout has a gain record; the address of any other would wrap
    // around the 32-bit address space onto another record.
    if (n < 0 || n >= static_cast<std::int64_t>(layout.outputChannelNum))
        return error(kNoSingleGain);
    const auto address = layout.gainBase + eq::Layout::kGainSize * static_cast<std::uint32_t>(n);
    constexpr std::uint32_t kLen = eq::Layout::kGainSize;
    common::ConsolePrint(
        fmt::format("\r\nGain CH {} Read address {:x}, len {}\r\n", n, address, kLen));

    auto decoded = transfer_.AmpTuneEQRead(address, kLen);
    if (!decoded.Ok()) return decoded.Err();
    auto parsed = jsonpath::Parse(*decoded);
    const jsonpath::Json* gains = parsed.Ok() ? jsonpath::Find(*parsed, "Gain") : nullptr;
    if (!gains || !gains->is_array() || gains->size() != 1) return error(kNoSingleGain);
    const std::string element = jsonpath::Dump((*gains)[0]);
    common::ConsolePrint(" Gain Read " + body + " " + element + "\n");
    return envelope::EnvelopeReply()
        .Module("gain")
        .Method("get")
        .Type("ReadRsp")
        .Rc(0)
        .Body(element)
        .Text();
}

}  // namespace amp::tuning
