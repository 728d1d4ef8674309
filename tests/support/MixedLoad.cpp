// The mix of GUI calls shared by the load run and the soak benchmark.
#include "testsupport/MixedLoad.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "jsonpath/JsonPath.h"

namespace testsupport {
namespace {
using namespace std::chrono_literals;

// Command bytes that withByte() puts in front of the request text. The "gain get" and "gain set"
// calls go out without one.
constexpr std::uint8_t kStatus = 3;
constexpr std::uint8_t kManage = 9;
constexpr std::uint8_t kPreset2 = 10;

std::string request(std::string_view method, std::string_view type, std::string_view body) {
    return EnvelopeRequest(method, type, body);
}

// Makes a new context per call, because gRPC allows a ClientContext to serve one call only. The
// deadline is a point in time, 60 s from here, so a server that hangs ends as a status error and
// does not block the caller for good. In `ctx().get()` the temporary lives until the full
// expression ends, which is after the blocking call has returned.
std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
}

// Returns what went wrong, or an empty string on success. `*reply` is written on success only, so
// callers look at the returned text before they use the reply.
std::string serialRead(ovra::Greeter::Stub& stub, std::string bytes, std::string* reply) {
    ovra::SerialData req, res;
    req.set_data(std::move(bytes));
    const auto st = stub.SerialRead(ctx().get(), req, &res);
    if (!st.ok())
        return "gRPC status " + std::to_string(st.error_code()) + " " + st.error_message();
    *reply = res.data();
    return {};
}

// While a firmware update runs it owns the device link: a request that would reach the device
// is refused with this text, which is the right answer then.
constexpr std::string_view kUpdateRunning = "Image Update is running";

/// A reply that must be a JSON object with "rc" 0, or the refusal during an update.
std::string wantRcZero(ovra::Greeter::Stub& stub, std::string bytes) {
    std::string reply;
    if (auto err = serialRead(stub, std::move(bytes), &reply); !err.empty()) return err;
    auto doc = jsonpath::Parse(reply);
    if (!doc.Ok() || !doc->is_object()) return "not a JSON object: \"" + reply + "\"";
    // Existence is tested on its own, so a reply without "rc" counts as wrong whatever Int() gives
    // for an absent field.
    if (!jsonpath::Exists(*doc, "rc") || jsonpath::Int(*doc, "rc") != 0) {
        // The refusal is searched for in the raw reply, so it does not matter which field carries
        // it. A reply with rc 5 passes if this text is anywhere in it.
        if (reply.find(kUpdateRunning) != std::string::npos) return {};
        return "rc not 0: " + reply;
    }
    return {};
}

std::string withByte(std::uint8_t command, std::string_view json) {
    // Parentheses pick the constructor "one copy of this char"; braces would make a string of two
    // characters. Command 9 with "{}" gives three bytes, and an empty `json` gives the command
    // byte alone.
    std::string bytes(1, static_cast<char>(command));
    bytes += json;
    return bytes;
}

// Judges the answer of the typed setters. The gRPC status comes first, since without a completed
// call `res` holds no answer to judge.
std::string typedStatus(const grpc::Status& st, const ovra::AmpStatus& res) {
    if (!st.ok())
        return "gRPC status " + std::to_string(st.error_code()) + " " + st.error_message();
    // Stricter than wantRcZero(): the status must be "fail" and the whole error text must equal
    // the refusal, not just contain it.
    if (res.status() == "fail" && res.error() == kUpdateRunning) return {};
    if (res.status() != "okay") return "status \"" + res.status() + "\" " + res.error();
    return {};
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// CallKind; everything that varies has to come in through `client` and `n`. The array has static
// storage, so the span from MixedCalls() stays valid while the program runs.
const CallKind kMix[] = {
    {"link status",
     [](ovra::Greeter::Stub& stub, int, long) -> std::string {
         std::string reply;
         if (auto err = serialRead(stub, withByte(kStatus, ""), &reply); !err.empty()) return err;
         // With the device in its boot loader (during an update) the link is in recovery.
         return reply == R"({"rc":0})" || reply == R"({"rc":0,"recovery":true})" ? std::string()
                                                                                 : "reply " + reply;
     }},
    {"service version",
     [](ovra::Greeter::Stub& stub, int, long) -> std::string {
         std::string reply;
         auto err = serialRead(stub, withByte(kManage, request("version", "read", "{}")), &reply);
         if (!err.empty()) return err;
         // The whole text is compared, so field order, spacing and the version number all count.
         // When the service reports another version, this string has to change with it.
         return reply ==
                        R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})"
                    ? std::string()
                    : "reply " + reply;
     }},
    {"gain get",
     [](ovra::Greeter::Stub& stub, int client, long) {
         // The text is closed by hand: "}}" ends the body and then the request. Client 2 gives
         // "channel":2}}.
         return wantRcZero(stub,
                           R"({"module":"gain","method":"get","type":"read","body":{"channel":)" +
                               std::to_string(client) + "}}");
     }},
    {"gain set",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         // For n from 0 up the gain runs through 0 to -19 and starts again: n = 45 gives 45 % 20 =
         // 5, so -5. The three closing braces end param, body and request.
         return wantRcZero(
             stub, R"({"module":"gain","method":"set","type":"write","body":{"channel":)" +
                       std::to_string(client) + R"(,"param":{"gain":)" + std::to_string(-(n % 20)) +
                       R"(,"mute":0,"invert":0,"spkPos":0,"spkType":0}}})");
     }},
    {"preset list",
     [](ovra::Greeter::Stub& stub, int, long) -> std::string {
         std::string reply;
         auto err =
             serialRead(stub, withByte(kPreset2, request("presetAll", "read", "{}")), &reply);
         if (!err.empty()) return err;
         auto doc = jsonpath::Parse(reply);
         if (!doc.Ok()) return "not JSON: \"" + reply + "\"";
         // Same rule as in wantRcZero(): a nonzero rc passes when the reply carries the update
         // refusal. The presets themselves are not looked at, so the list may hold anything.
         if (jsonpath::Int(*doc, "rc") != 0 && reply.find(kUpdateRunning) == std::string::npos)
             return "rc not 0: " + reply;
         return {};
     }},
    {"live gain",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         ovra::AmpGain req;
         req.set_channel(client);
         // For n from 0 up this gives 0 down to -29: n = 47 gives -17.
         req.set_gain(-static_cast<float>(n % 30));
         ovra::AmpStatus res;
         const auto st = stub.AmpGainSet(ctx().get(), req, &res);
         return typedStatus(st, res);
     }},
    {"live biquad",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         ovra::AmpBiquad req;
         req.set_channel(client);
         // Both values come from the same `n`: n = 1234 gives ibiquad 4 and frequency 100 + 234 =
         // 334. As 10 divides 1000, a given frequency goes with the same ibiquad each time round.
         req.set_ibiquad(static_cast<std::int32_t>(n % 10));
         req.set_frequency(100 + static_cast<std::int32_t>(n % 1000));
         req.set_gain(3);
         req.set_quality(0.7f);
         req.set_type(ovra::AmpBiquad::EQUALIZER);
         ovra::AmpStatus res;
         const auto st = stub.AmpBiquadSet(ctx().get(), req, &res);
         return typedStatus(st, res);
     }},
    {"live delay",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         ovra::AmpDelay req;
         req.set_channel(client);
         // Stays within 0 to 499 for n from 0 up: n = 1234 gives 234.
         req.set_sample(static_cast<std::int32_t>(n % 500));
         ovra::AmpStatus res;
         const auto st = stub.AmpDelaySet(ctx().get(), req, &res);
         return typedStatus(st, res);
     }},
    {"live limiter",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         ovra::AmpLimit req;
         req.set_channel(client);
         // Runs from 0 to -9 as `n` grows, while attack and release stay fixed.
         req.set_threshold(-static_cast<float>(n % 10));
         req.set_attack(5);
         req.set_release(50);
         ovra::AmpStatus res;
         const auto st = stub.AmpLimitSet(ctx().get(), req, &res);
         return typedStatus(st, res);
     }},
    {"live mixer",
     [](ovra::Greeter::Stub& stub, int client, long n) {
         ovra::AmpMixer req;
         req.set_channel(client);
         // Adds four outputs in index order, one at 0 and the others at -80. n = 6 gives 6 % 4 =
         // 2, so -80, -80, 0, -80; the next `n` moves the 0 one place on.
         for (int i = 0; i < 4; ++i) req.add_output(i == n % 4 ? 0.0f : -80.0f);
         ovra::AmpStatus res;
         const auto st = stub.AmpMixerSet(ctx().get(), req, &res);
         return typedStatus(st, res);
     }},
};

}  // namespace

std::span<const CallKind> MixedCalls() { return kMix; }

// Joins the parts without escaping. `body` must already be valid JSON, never empty, and the two
// names must hold no quotes or backslashes. ("version", "read", "{}") gives
// {"method":"version","type":"read","body":{}}.
std::string EnvelopeRequest(std::string_view method, std::string_view type, std::string_view body) {
    return "{\"method\":\"" + std::string(method) + "\",\"type\":\"" + std::string(type) +
           "\",\"body\":" + std::string(body) + "}";
}

}  // namespace testsupport
