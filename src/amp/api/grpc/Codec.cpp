/*
 * Copies fields one to one between the generated protobuf messages and the endpoint records, with
 * no range checks on the values. A decoder returns a record that owns its data, so it stays valid
 * after the message is gone. An encoder fills a reply message owned by the caller. The hello and
 * biquad list decoders also trace the request to the console.
 */
#include "Codec.h"

#include "GoFormat.h"
#include "common/Console.h"

namespace amp::api::grpc {

helloReq decodeHelloRequest(const ovra::HelloRequest& r) {
    common::ConsolePrint("Server decoderHello Request " + r.ShortDebugString() + " \r\n");
    return {r.name()};
}

void encodeHelloResponse(const helloRes& r, ovra::HelloReply* out) { out->set_message(r.message); }

empty decodeEmptyRequest(const google::protobuf::Empty&) { return {}; }

void encodePortListResponse(const portList& r, ovra::PortList* out) {
    // add_ports appends, so the reply holds exactly this list only if the caller passes an empty
    // message.
    for (const auto& port : r.ports) out->add_ports(port);
}

nameReq decodeNameRequest(const ovra::SerialName& r) { return {r.name()}; }

void encodeNameResponse(const nameRes& r, ovra::SerialName* out) { out->set_name(r.name); }

void encodeStatusResponse(const statusRes& r, ovra::SerialStatus* out) {
    out->set_status(r.status);
    out->set_error(r.err);
}

dataReq decodeDataRequest(const ovra::SerialData& r) {
    const std::string& d = r.data();
    // A protobuf bytes field is a std::string, so each char converts to an unsigned byte: a char
    // of -1 becomes 255. Zero bytes are kept, and empty data gives an empty vector.
    return {std::vector<std::uint8_t>(d.begin(), d.end())};
}

void encodeDataResponse(const dataRes& r, ovra::SerialData* out) {
    // Building from an iterator range keeps embedded zero bytes, which a C string would cut off.
    out->set_data(std::string(r.data.begin(), r.data.end()));
}

ampGain decodeAmpGainSetRequest(const ovra::AmpGain& r) {
    return {.channel = r.channel(), .gain = r.gain(), .mute = r.mute(), .invert = r.invert()};
}

ampBiquad decodeAmpBiquadSetRequest(const ovra::AmpBiquad& r) {
    return {.channel = r.channel(),
            .iBiquad = r.ibiquad(),
            .frequency = r.frequency(),
            .gain = r.gain(),
            .quality = r.quality(),
            .bType = static_cast<std::int32_t>(r.type())};
}

ampBiquads decodeAmpBiquadsSetRequest(const ovra::AmpBiquads& r) {
    common::ConsolePrint("decodeAmpBiquadsSetRequest " + r.ShortDebugString() + "\r\n");
    // len is the number the client sent, copied as it stands and not computed from the list.
    ampBiquads out{.channel = r.channel(), .len = r.len(), .biquads = {}};
    // Reuses the single biquad decoder, so each entry keeps its own channel and index and the wire
    // order is preserved.
    for (const auto& b : r.biquads()) out.biquads.push_back(decodeAmpBiquadSetRequest(b));
    common::ConsolePrint("decodeAmpBiquadsSetRequest end:  " + plusV(out) + "\r\n");
    return out;
}

ampMixer decodeAmpMixerSetRequest(const ovra::AmpMixer& r) {
    return {.channel = r.channel(), .output = {r.output().begin(), r.output().end()}};
}

ampLimit decodeAmpLimitSetRequest(const ovra::AmpLimit& r) {
    return {.channel = r.channel(),
            .gain = r.gain(),
            .threshold = r.threshold(),
            .attack = r.attack(),
            .release = r.release()};
}

ampDelay decodeAmpDelaySetRequest(const ovra::AmpDelay& r) {
    return {.channel = r.channel(), .sample = r.sample(), .bypass = r.bypass()};
}

ampFlash decodeAmpFlashCmdRequest(const ovra::AmpFlash& r) { return {r.cmd()}; }

void encodeAmpStatusResponse(const ampStatus& r, ovra::AmpStatus* out) {
    out->set_status(r.status);
    out->set_error(r.err);
}

}  // namespace amp::api::grpc
