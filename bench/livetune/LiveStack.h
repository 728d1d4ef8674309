#pragma once

// The service in process, for measurements: the simulated amplifier on a pseudo-terminal with
// an unpaced line, the device link object and facade behind a gRPC server on loopback, and a
// client. Opens the link on construction.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/Service.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "ovra.grpc.pb.h"

namespace livebench {

struct LiveStack {
    explicit LiveStack(std::chrono::milliseconds watchdogPeriod = std::chrono::seconds(3));
    ~LiveStack();

    bool opened = false;
    std::ostringstream deviceLog;
    ampsim::Device* device = nullptr;  // owned by sim
    std::unique_ptr<ampsim::Simulator> sim;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp;
    std::unique_ptr<amp::Service> service;
    std::unique_ptr<ovra::Greeter::Service> greeter;
    std::unique_ptr<::grpc::Server> server;
    std::unique_ptr<ovra::Greeter::Stub> stub;
    int port = 0;
};

}  // namespace livebench
