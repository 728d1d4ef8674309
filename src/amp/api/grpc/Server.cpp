/*
 * Implements the synchronous ovra.Greeter service as a table of handlers, one for each method. A
 * call enters an override, which passes the shared amp service and the two messages to its
 * handler's Serve. That decodes the request, runs the endpoint, and either encodes the result into
 * the reply or returns an error status. The handlers are const and hold just function pointers, so
 * concurrent calls share no changing state in this layer.
 */
#include "amp/api/grpc/Server.h"

#include "Codec.h"
#include "Endpoints.h"

namespace amp::api::grpc {
namespace {

// One method's handler: decoder, endpoint and encoder, with no hooks before or after.
template <class WireReq, class Req, class Res, class WireRes>
struct Handler {
    // Returns the record by value, so the endpoint works on its own copy of the request data.
    Req (*decode)(const WireReq&);
    // An error returned here ends the call. A failure the client should read in a normal reply has
    // to be part of Res instead.
    common::Result<Res> (*endpoint)(amp::Service&, const Req&);
    // Runs only after the endpoint has succeeded, so it has no error case to handle.
    void (*encode)(const Res&, WireRes*);

    ::grpc::Status Serve(amp::Service& service, const WireReq* in, WireRes* out) const {
        // Being static, it is built once for each handler type, on first use, and C++ makes that
        // initialisation thread-safe. It is const, so concurrent calls can share it.
        static const WireReq kEmpty;  // a missing request reads as all zero
        // The decoded record is a temporary that lives until the end of this statement, long
        // enough for the endpoint but not for a reference kept beyond it.
        auto res = endpoint(service, decode(in ? *in : kEmpty));
        // Returns before encoding, so the reply message is left untouched. For example, a failed
        // port list gives UNKNOWN with "get Port list fail", whereas a failed gain set arrives
        // here as a good result whose status is "fail" and ends with OK.
        if (!res.Ok()) return {::grpc::StatusCode::UNKNOWN, res.Err().Text()};
        encode(*res, out);
        return ::grpc::Status::OK;
    }
};

using google::protobuf::Empty;

// Adapts the generated service interface to the handler table. The overrides hold no logic of
// their own; to add a method, write its decoder, endpoint and encoder, then add a handler member
// and an override that calls it.
class grpcServer final : public ovra::Greeter::Service {
public:
    // Keeps a reference and takes no ownership.
    explicit grpcServer(amp::Service& service) : service_(service) {}

    ::grpc::Status SayHello(::grpc::ServerContext*, const ovra::HelloRequest* in,
                            ovra::HelloReply* out) override {
        return hello_.Serve(service_, in, out);
    }
    ::grpc::Status GetPortList(::grpc::ServerContext*, const Empty* in,
                               ovra::PortList* out) override {
        return getPortList_.Serve(service_, in, out);
    }
    ::grpc::Status SerialSetName(::grpc::ServerContext*, const ovra::SerialName* in,
                                 ovra::SerialStatus* out) override {
        return serialSetName_.Serve(service_, in, out);
    }
    ::grpc::Status SerialGetName(::grpc::ServerContext*, const Empty* in,
                                 ovra::SerialName* out) override {
        return serialGetName_.Serve(service_, in, out);
    }
    ::grpc::Status SerialOpen(::grpc::ServerContext*, const Empty* in,
                              ovra::SerialStatus* out) override {
        return serialOpen_.Serve(service_, in, out);
    }
    ::grpc::Status SerialClose(::grpc::ServerContext*, const Empty* in,
                               ovra::SerialStatus* out) override {
        return serialClose_.Serve(service_, in, out);
    }
    ::grpc::Status SerialWrite(::grpc::ServerContext*, const ovra::SerialData* in,
                               ovra::SerialStatus* out) override {
        return serialWrite_.Serve(service_, in, out);
    }
    ::grpc::Status SerialRead(::grpc::ServerContext*, const ovra::SerialData* in,
                              ovra::SerialData* out) override {
        return serialRead_.Serve(service_, in, out);
    }
    ::grpc::Status AmpGainSet(::grpc::ServerContext*, const ovra::AmpGain* in,
                              ovra::AmpStatus* out) override {
        return ampGainSet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpBiquadSet(::grpc::ServerContext*, const ovra::AmpBiquad* in,
                                ovra::AmpStatus* out) override {
        return ampBiquadSet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpBiquadsSet(::grpc::ServerContext*, const ovra::AmpBiquads* in,
                                 ovra::AmpStatus* out) override {
        return ampBiquadsSet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpMixerSet(::grpc::ServerContext*, const ovra::AmpMixer* in,
                               ovra::AmpStatus* out) override {
        return ampMixerSet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpLimitSet(::grpc::ServerContext*, const ovra::AmpLimit* in,
                               ovra::AmpStatus* out) override {
        return ampLimitSet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpDelaySet(::grpc::ServerContext*, const ovra::AmpDelay* in,
                               ovra::AmpStatus* out) override {
        return ampDelaySet_.Serve(service_, in, out);
    }
    ::grpc::Status AmpFlashCmd(::grpc::ServerContext*, const ovra::AmpFlash* in,
                               ovra::AmpStatus* out) override {
        return ampFlashCmd_.Serve(service_, in, out);
    }

private:
    // gRPC may run the synchronous methods on several threads at once, and this class takes no
    // lock, so concurrent calls reach the amp service unserialised.
    amp::Service& service_;

    // The template arguments must match the three functions' signatures exactly, so a decoder or
    // encoder of the wrong type does not compile.
    const Handler<ovra::HelloRequest, helloReq, helloRes, ovra::HelloReply> hello_{
        decodeHelloRequest, helloEndpoint, encodeHelloResponse};
    const Handler<Empty, empty, portList, ovra::PortList> getPortList_{
        decodeEmptyRequest, getPortListEndpoint, encodePortListResponse};
    const Handler<ovra::SerialName, nameReq, statusRes, ovra::SerialStatus> serialSetName_{
        decodeNameRequest, serialSetNameEndpoint, encodeStatusResponse};
    const Handler<Empty, empty, nameRes, ovra::SerialName> serialGetName_{
        decodeEmptyRequest, serialGetNameEndpoint, encodeNameResponse};
    // Open and close have the same handler type, so the compiler would not notice if their
    // endpoints were swapped.
    const Handler<Empty, empty, statusRes, ovra::SerialStatus> serialOpen_{
        decodeEmptyRequest, serialOpenEndpoint, encodeStatusResponse};
    const Handler<Empty, empty, statusRes, ovra::SerialStatus> serialClose_{
        decodeEmptyRequest, serialCloseEndpoint, encodeStatusResponse};
    const Handler<ovra::SerialData, dataReq, statusRes, ovra::SerialStatus> serialWrite_{
        decodeDataRequest, serialWriteEndpoint, encodeStatusResponse};
    // The same message type is used both ways: the request's bytes go to the service, and the
    // bytes it returns fill the reply.
    const Handler<ovra::SerialData, dataReq, dataRes, ovra::SerialData> serialRead_{
        decodeDataRequest, serialReadEndpoint, encodeDataResponse};
    const Handler<ovra::AmpGain, ampGain, ampStatus, ovra::AmpStatus> ampGainSet_{
        decodeAmpGainSetRequest, ampGainSetEndpoint, encodeAmpStatusResponse};
    const Handler<ovra::AmpBiquad, ampBiquad, ampStatus, ovra::AmpStatus> ampBiquadSet_{
        decodeAmpBiquadSetRequest, ampBiquadSetEndpoint, encodeAmpStatusResponse};
    // The list has its own decoder and endpoint, so it reaches the service as one AmpBiquadsSet
    // call and not as a series of single sets.
    const Handler<ovra::AmpBiquads, ampBiquads, ampStatus, ovra::AmpStatus> ampBiquadsSet_{
        decodeAmpBiquadsSetRequest, ampBiquadsSetEndpoint, encodeAmpStatusResponse};
    const Handler<ovra::AmpMixer, ampMixer, ampStatus, ovra::AmpStatus> ampMixerSet_{
        decodeAmpMixerSetRequest, ampMixerSetEndpoint, encodeAmpStatusResponse};
    const Handler<ovra::AmpLimit, ampLimit, ampStatus, ovra::AmpStatus> ampLimitSet_{
        decodeAmpLimitSetRequest, ampLimitSetEndpoint, encodeAmpStatusResponse};
    const Handler<ovra::AmpDelay, ampDelay, ampStatus, ovra::AmpStatus> ampDelaySet_{
        decodeAmpDelaySetRequest, ampDelaySetEndpoint, encodeAmpStatusResponse};
    // Uses the amp status reply like the setters above, so a failed command also ends the call
    // with OK.
    const Handler<ovra::AmpFlash, ampFlash, ampStatus, ovra::AmpStatus> ampFlashCmd_{
        decodeAmpFlashCmdRequest, ampFlashCmdEndpoint, encodeAmpStatusResponse};
};

}  // namespace

std::unique_ptr<ovra::Greeter::Service> NewServer(amp::Service& service) {
    // The caller owns the returned object and must keep it alive while a gRPC server has it
    // registered.
    return std::make_unique<grpcServer>(service);
}

}  // namespace amp::api::grpc
