/*
 * Turns the remote methods of the ovra.Greeter gRPC service into blocking calls that return a
 * value or an error. A public method fills the request message and hands it, with the matching
 * stub function, to one shared template, which sets the deadline, ties the call to the stop token
 * and waits. A failed call goes through a single translation from gRPC status codes to error kinds
 * and texts. The stub, target, timeout and stop token are set at construction and serve every
 * call, while the gRPC context is made anew for each.
 */
#include "ovractl/GreeterClient.h"

#include <grpcpp/grpcpp.h>

namespace ovractl {
namespace {

using common::Error;
using common::ErrorKind;
using google::protobuf::Empty;

// Converts the protobuf message to the client's plain struct of the same name. The values are
// matched by position, so the struct must keep the status first and the error second.
SerialStatus fromWire(const ovra::SerialStatus& s) { return {s.status(), s.error()}; }

}  // namespace

// Drops trailing zeros: 2000 ms gives "2 s", 1500 ms "1.5 s". The duration must not be negative,
// as the padding below relies on it.
std::string SecondsText(std::chrono::milliseconds d) {
    const auto ms = d.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: for 1050 ms the rest is 50, which
        // becomes "1050", then "050", and after trimming "05", so the text is "1.05 s". The rest
        // is not zero here, so trimming stops at a digit.
        std::string frac = std::to_string(1000 + ms % 1000).substr(1);
        while (frac.back() == '0') frac.pop_back();
        text += "." + frac;
    }
    return text + " s";
}

// Creating a channel does not wait for a connection, so a service that is not running shows up at
// the first call and not here. The channel is made from target_, because the parameter has been
// moved from.
GreeterClient::GreeterClient(std::string target, std::chrono::milliseconds timeout,
                             std::stop_token stop)
    : target_(std::move(target)),
      timeout_(timeout),
      stop_(std::move(stop)),
      stub_(ovra::Greeter::NewStub(
          ::grpc::CreateChannel(target_, ::grpc::InsecureChannelCredentials()))) {}

template <class Req, class Rsp>
common::Result<Rsp> GreeterClient::call(std::string_view method, StubMethod<Req, Rsp> fn,
                                        const Req& request) {
    ::grpc::ClientContext ctx;
    // The deadline is a point in time, so it is computed afresh for each call and covers
    // connecting as well as waiting for the answer.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
    // A stop request from another thread ends the blocking call below, and one made earlier
    // cancels it as well. This must be declared after ctx: it is then destroyed first, so the
    // callback cannot touch a context that is gone.
    std::stop_callback cancel(stop_, [&ctx] { ctx.TryCancel(); });
    Rsp response;
    const ::grpc::Status status = (stub_.get()->*fn)(&ctx, request, &response);
    if (!status.ok()) return translate(method, status);
    return response;
}

Error GreeterClient::translate(std::string_view method, const ::grpc::Status& status) const {
    const std::string detail = status.error_message();
    switch (status.error_code()) {
        case ::grpc::StatusCode::UNAVAILABLE:
            return Error(ErrorKind::Io, "the ovra service is not reachable at " + target_ +
                                            (detail.empty() ? "" : " (" + detail + ")"));
        // Names the configured timeout, so a 1500 ms limit reads "within 1.5 s" and tells the user
        // which value to raise.
        case ::grpc::StatusCode::DEADLINE_EXCEEDED:
            return Error(ErrorKind::Timeout, "no answer to " + std::string(method) +
                                                 " from the ovra service at " + target_ +
                                                 " within " + SecondsText(timeout_));
        // Has a kind of its own so that callers can tell a stopped call from a broken one.
        case ::grpc::StatusCode::CANCELLED:
            return Error(ErrorKind::Cancelled, std::string(method) + " cancelled");
        case ::grpc::StatusCode::UNIMPLEMENTED:
            return Error(ErrorKind::Generic, "the service at " + target_ +
                                                 " does not implement ovra.Greeter/" +
                                                 std::string(method));
        // Other codes, including gRPC's own INVALID_ARGUMENT, become Generic, so a refusal by the
        // service is not mistaken for a misused command line.
        default:
            return Error(ErrorKind::Generic, std::string(method) + " failed: " +
                                                 (detail.empty() ? "(no error text)" : detail));
    }
}

common::Result<std::string> GreeterClient::SayHello(const std::string& name) {
    ovra::HelloRequest req;
    req.set_name(name);
    auto res = call("SayHello", &ovra::Greeter::Stub::SayHello, req);
    if (!res.Ok()) return res.Err();
    return res->message();
}

common::Result<std::vector<std::string>> GreeterClient::GetPortList() {
    auto res = call("GetPortList", &ovra::Greeter::Stub::GetPortList, Empty());
    if (!res.Ok()) return res.Err();
    return std::vector<std::string>(res->ports().begin(), res->ports().end());
}

common::Result<SerialStatus> GreeterClient::SerialSetName(const std::string& name) {
    ovra::SerialName req;
    req.set_name(name);
    auto res = call("SerialSetName", &ovra::Greeter::Stub::SerialSetName, req);
    if (!res.Ok()) return res.Err();
    return fromWire(*res);
}

common::Result<std::string> GreeterClient::SerialGetName() {
    auto res = call("SerialGetName", &ovra::Greeter::Stub::SerialGetName, Empty());
    if (!res.Ok()) return res.Err();
    return res->name();
}

// Success here means that the call was answered. Whether the link opened is in the returned
// status, which the caller must test separately.
common::Result<SerialStatus> GreeterClient::SerialOpen() {
    auto res = call("SerialOpen", &ovra::Greeter::Stub::SerialOpen, Empty());
    if (!res.Ok()) return res.Err();
    return fromWire(*res);
}

common::Result<SerialStatus> GreeterClient::SerialClose() {
    auto res = call("SerialClose", &ovra::Greeter::Stub::SerialClose, Empty());
    if (!res.Ok()) return res.Err();
    return fromWire(*res);
}

common::Result<SerialStatus> GreeterClient::SerialWrite(const std::string& data) {
    ovra::SerialData req;
    // The data goes out as given: a command byte, where the request needs one, must already be in
    // front.
    req.set_data(data);
    auto res = call("SerialWrite", &ovra::Greeter::Stub::SerialWrite, req);
    if (!res.Ok()) return res.Err();
    return fromWire(*res);
}

common::Result<std::string> GreeterClient::SerialRead(const std::string& data) {
    ovra::SerialData req;
    req.set_data(data);
    auto res = call("SerialRead", &ovra::Greeter::Stub::SerialRead, req);
    if (!res.Ok()) return res.Err();
    // The response is local and about to be destroyed, so its data is moved out and not copied.
    return std::move(*res.Value().mutable_data());
}

// Live tuning.

common::Result<ovra::AmpStatus> GreeterClient::AmpBiquadSet(const ovra::AmpBiquad& req) {
    // The tuning calls return the service's AmpStatus message unexamined, so an Ok result says
    // that the call went through and not what the message reports.
    return call("AmpBiquadSet", &ovra::Greeter::Stub::AmpBiquadSet, req);
}

common::Result<ovra::AmpStatus> GreeterClient::AmpBiquadsSet(const ovra::AmpBiquads& req) {
    return call("AmpBiquadsSet", &ovra::Greeter::Stub::AmpBiquadsSet, req);
}

common::Result<ovra::AmpStatus> GreeterClient::AmpMixerSet(const ovra::AmpMixer& req) {
    return call("AmpMixerSet", &ovra::Greeter::Stub::AmpMixerSet, req);
}

common::Result<ovra::AmpStatus> GreeterClient::AmpLimitSet(const ovra::AmpLimit& req) {
    return call("AmpLimitSet", &ovra::Greeter::Stub::AmpLimitSet, req);
}

common::Result<ovra::AmpStatus> GreeterClient::AmpDelaySet(const ovra::AmpDelay& req) {
    return call("AmpDelaySet", &ovra::Greeter::Stub::AmpDelaySet, req);
}

}  // namespace ovractl
