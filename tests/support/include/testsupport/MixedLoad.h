#pragma once

// The mix of GUI calls that the load run and the soak benchmark send: link status, service
// version, gain read and write, preset list and the five live setters, each checked for a
// well-formed answer.

#include <span>
#include <string>
#include <string_view>

#include "ovra.grpc.pb.h"

namespace testsupport {

/// One kind of call of the mix: it makes the call on `stub` and says what was wrong with the
/// answer (empty when it was well-formed and what the request asks for). `client` picks the
/// channel, `n` varies the values.
struct CallKind {
    const char* name;
    std::string (*call)(ovra::Greeter::Stub& stub, int client, long n);
};

/// The kinds of the mix, in the order the clients go through them.
std::span<const CallKind> MixedCalls();

/// A request of the JSON envelope.
std::string EnvelopeRequest(std::string_view method, std::string_view type, std::string_view body);

}  // namespace testsupport
