#pragma once

// One endpoint per method: takes the decoded request record, calls one operation of the amp
// service and builds the response record. Only GetPortList can fail the call itself.
#include "amp/Service.h"
#include "amp/api/grpc/Records.h"
#include "common/Result.h"

namespace amp::api::grpc {

common::Result<helloRes> helloEndpoint(amp::Service& s, const helloReq& r);
common::Result<portList> getPortListEndpoint(amp::Service& s, const empty& r);
common::Result<statusRes> serialSetNameEndpoint(amp::Service& s, const nameReq& r);
common::Result<nameRes> serialGetNameEndpoint(amp::Service& s, const empty& r);
common::Result<statusRes> serialOpenEndpoint(amp::Service& s, const empty& r);
common::Result<statusRes> serialCloseEndpoint(amp::Service& s, const empty& r);
common::Result<statusRes> serialWriteEndpoint(amp::Service& s, const dataReq& r);
common::Result<dataRes> serialReadEndpoint(amp::Service& s, const dataReq& r);
common::Result<ampStatus> ampGainSetEndpoint(amp::Service& s, const ampGain& r);
common::Result<ampStatus> ampBiquadSetEndpoint(amp::Service& s, const ampBiquad& r);
common::Result<ampStatus> ampBiquadsSetEndpoint(amp::Service& s, const ampBiquads& r);
common::Result<ampStatus> ampMixerSetEndpoint(amp::Service& s, const ampMixer& r);
common::Result<ampStatus> ampLimitSetEndpoint(amp::Service& s, const ampLimit& r);
common::Result<ampStatus> ampDelaySetEndpoint(amp::Service& s, const ampDelay& r);
common::Result<ampStatus> ampFlashCmdEndpoint(amp::Service& s, const ampFlash& r);

}  // namespace amp::api::grpc
