/*
 * Server.cpp stores these functions as plain function pointers, so their signatures must keep one
 * shape: a decoder takes a const message and returns a record by value, and an encoder takes a
 * record and a message to fill.
 */
#pragma once

// Decoders (wire request -> endpoint record) and encoders (endpoint record -> wire response).
#include "amp/api/grpc/Records.h"
#include "ovra.pb.h"

namespace amp::api::grpc {

helloReq decodeHelloRequest(const ovra::HelloRequest& r);
void encodeHelloResponse(const helloRes& r, ovra::HelloReply* out);

// Serves the methods without request data, which still need a decoder to fit the handler.
empty decodeEmptyRequest(const google::protobuf::Empty& r);
void encodePortListResponse(const portList& r, ovra::PortList* out);

nameReq decodeNameRequest(const ovra::SerialName& r);
void encodeNameResponse(const nameRes& r, ovra::SerialName* out);
// Shared by the name setter, open, close and write.
void encodeStatusResponse(const statusRes& r, ovra::SerialStatus* out);

dataReq decodeDataRequest(const ovra::SerialData& r);
void encodeDataResponse(const dataRes& r, ovra::SerialData* out);

ampGain decodeAmpGainSetRequest(const ovra::AmpGain& r);
ampBiquad decodeAmpBiquadSetRequest(const ovra::AmpBiquad& r);
ampBiquads decodeAmpBiquadsSetRequest(const ovra::AmpBiquads& r);
ampMixer decodeAmpMixerSetRequest(const ovra::AmpMixer& r);
ampLimit decodeAmpLimitSetRequest(const ovra::AmpLimit& r);
ampDelay decodeAmpDelaySetRequest(const ovra::AmpDelay& r);
ampFlash decodeAmpFlashCmdRequest(const ovra::AmpFlash& r);
// Shared by the seven amp setters, flash command included.
void encodeAmpStatusResponse(const ampStatus& r, ovra::AmpStatus* out);

}  // namespace amp::api::grpc
