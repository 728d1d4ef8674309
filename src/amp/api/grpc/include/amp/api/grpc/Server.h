#pragma once

#include <memory>

#include "amp/Service.h"
#include "ovra.grpc.pb.h"

namespace amp::api::grpc {

/// The ovra.Greeter implementation over the amp service: each method decodes the wire request
/// into an endpoint record, runs the endpoint and encodes its result. An endpoint error ends
/// the call with status UNKNOWN and the error's text. `service` must outlive the server.
std::unique_ptr<ovra::Greeter::Service> NewServer(amp::Service& service);

}  // namespace amp::api::grpc
