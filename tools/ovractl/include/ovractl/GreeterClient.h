#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "ovra.grpc.pb.h"

namespace ovractl {

/// The answer of SerialOpen, SerialClose, SerialSetName and SerialWrite.
struct SerialStatus {
    bool status = false;
    std::string error;
};

/// The client side of ovra.Greeter: one method per call, each with a deadline.
///
/// Threads: one caller at a time. A stop request on the token given at construction cancels
/// the call in flight. Errors: ErrorKind::Io when the service cannot be reached,
/// ErrorKind::Timeout when it does not answer before the deadline, ErrorKind::Cancelled on a
/// stop request, ErrorKind::Generic with the service's own text when it fails the call.
class GreeterClient {
public:
    GreeterClient(std::string target, std::chrono::milliseconds timeout, std::stop_token stop = {});

    const std::string& Target() const { return target_; }

    common::Result<std::string> SayHello(const std::string& name);
    common::Result<std::vector<std::string>> GetPortList();
    common::Result<SerialStatus> SerialSetName(const std::string& name);
    common::Result<std::string> SerialGetName();
    common::Result<SerialStatus> SerialOpen();
    common::Result<SerialStatus> SerialClose();
    common::Result<SerialStatus> SerialWrite(const std::string& data);
    /// The reply bytes; zero bytes is a valid reply.
    common::Result<std::string> SerialRead(const std::string& data);

    // Live tuning: the typed setters, answered with the service's status ("okay" or "fail").
    common::Result<ovra::AmpStatus> AmpBiquadSet(const ovra::AmpBiquad& req);
    common::Result<ovra::AmpStatus> AmpBiquadsSet(const ovra::AmpBiquads& req);
    common::Result<ovra::AmpStatus> AmpMixerSet(const ovra::AmpMixer& req);
    common::Result<ovra::AmpStatus> AmpLimitSet(const ovra::AmpLimit& req);
    common::Result<ovra::AmpStatus> AmpDelaySet(const ovra::AmpDelay& req);

private:
    template <class Req, class Rsp>
    using StubMethod = ::grpc::Status (ovra::Greeter::Stub::*)(::grpc::ClientContext*, const Req&,
                                                               Rsp*);
    template <class Req, class Rsp>
    common::Result<Rsp> call(std::string_view method, StubMethod<Req, Rsp> fn, const Req& request);
    common::Error translate(std::string_view method, const ::grpc::Status& status) const;

    std::string target_;
    std::chrono::milliseconds timeout_;
    std::stop_token stop_;
    std::unique_ptr<ovra::Greeter::Stub> stub_;
};

/// "10 s", "0.5 s": a duration as the error texts show it.
std::string SecondsText(std::chrono::milliseconds d);

}  // namespace ovractl
