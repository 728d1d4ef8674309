/*
 * Calls the amp service with values from a decoded record and wraps the answer for the encoder.
 * Failures travel in two ways: hello and the port list return an error, which ends the call, while
 * the amp setters go through statusOf and report failure inside a normal reply. The serial
 * endpoints put the service's result straight into their reply record.
 */
#include "Endpoints.h"

#include "GoFormat.h"
#include "common/Console.h"

namespace amp::api::grpc {
namespace {

// The typed setters answer "okay", or "fail" with the facade's error; the call itself succeeds.
ampStatus statusOf(const common::Result<std::string>& r) {
    // On success the service's own text becomes the status, and the error stays empty.
    if (r.Ok()) return {*r, ""};
    return {"fail", r.Err().Text()};
}

}  // namespace

common::Result<helloRes> helloEndpoint(amp::Service& s, const helloReq& r) {
    auto message = s.SayHello(r.name);
    // The service's error is passed on unchanged, so the client sees its text.
    if (!message.Ok()) return message.Err();
    return helloRes{*message};
}

common::Result<portList> getPortListEndpoint(amp::Service& s, const empty&) {
    auto ports = s.GetPortList();
    // The service's own error is replaced by this fixed text, which is what the client receives.
    if (!ports.Ok()) return common::Error("get Port list fail");
    return portList{*ports};
}

common::Result<statusRes> serialSetNameEndpoint(amp::Service& s, const nameReq& r) {
    return statusRes{s.SerialSetName(r.name), "Okay"};
}

common::Result<nameRes> serialGetNameEndpoint(amp::Service& s, const empty&) {
    return nameRes{s.SerialGetName()};
}

common::Result<statusRes> serialOpenEndpoint(amp::Service& s, const empty&) {
    auto r = s.SerialOpen();
    // A failed open still returns a record: the flag and the error text tell the client, not the
    // call's status.
    return statusRes{r.ok, r.error};
}

common::Result<statusRes> serialCloseEndpoint(amp::Service& s, const empty&) {
    auto r = s.SerialClose();
    return statusRes{r.ok, r.error};
}

common::Result<statusRes> serialWriteEndpoint(amp::Service& s, const dataReq& r) {
    // Success means a result above 0, so a result of 0 gives status false.
    return statusRes{s.SerialWrite(r.data) > 0, "okay"};
}

common::Result<dataRes> serialReadEndpoint(amp::Service& s, const dataReq& r) {
    return dataRes{s.SerialRead(r.data)};
}

common::Result<ampStatus> ampGainSetEndpoint(amp::Service& s, const ampGain& r) {
    return statusOf(s.AmpGainSet(r.channel, amp::Gain{r.gain, r.mute, r.invert}));
}

common::Result<ampStatus> ampBiquadSetEndpoint(amp::Service& s, const ampBiquad& r) {
    // The index goes to AmpBiquadSet as an argument of its own, so the field in the struct stays
    // 0.
    amp::Biquad biquad{.Ibiquad = 0,
                       .Frequency = r.frequency,
                       .Gain = r.gain,
                       .Quality = r.quality,
                       .Type = r.bType};
    return statusOf(s.AmpBiquadSet(r.channel, r.iBiquad, biquad));
}

common::Result<ampStatus> ampBiquadsSetEndpoint(amp::Service& s, const ampBiquads& r) {
    // Unlike the single setter, each list entry carries its own index. The entries' own channels
    // are dropped, and the list's channel applies to them all.
    amp::Biquads biquads{.Channel = r.channel, .Len = r.len, .Biquad = {}};
    for (const auto& b : r.biquads)
        biquads.Biquad.push_back({.Ibiquad = b.iBiquad,
                                  .Frequency = b.frequency,
                                  .Gain = b.gain,
                                  .Quality = b.quality,
                                  .Type = b.bType});
    common::ConsolePrint("ampBiquadsSetEndpoint: " + plusV(biquads));
    return statusOf(s.AmpBiquadsSet(r.channel, biquads));
}

common::Result<ampStatus> ampMixerSetEndpoint(amp::Service& s, const ampMixer& r) {
    common::ConsolePrint("ampMixerSetEndpoint: req " + v(r));
    return statusOf(s.AmpMixerSet(r.channel, amp::Mixer{r.output}));
}

common::Result<ampStatus> ampLimitSetEndpoint(amp::Service& s, const ampLimit& r) {
    return statusOf(s.AmpLimitSet(r.channel, amp::Limit{r.gain, r.threshold, r.attack, r.release}));
}

common::Result<ampStatus> ampDelaySetEndpoint(amp::Service& s, const ampDelay& r) {
    // amp::Delay takes bypass first and sample second, the reverse of the ampDelay record.
    return statusOf(s.AmpDelaySet(r.channel, amp::Delay{r.bypass, r.sample}));
}

common::Result<ampStatus> ampFlashCmdEndpoint(amp::Service& s, const ampFlash& r) {
    return statusOf(s.AmpFlashCmd(r.cmd));
}

}  // namespace amp::api::grpc
