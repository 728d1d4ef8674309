#pragma once

// The whole service in process, for measurements: the simulated amplifier on a pseudo-terminal,
// the device link object and facade behind a gRPC server on loopback, and a client. Opens the
// link on construction; a benchmark says through RigOptions what it needs differently.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"
#include "amp/Service.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "common/Console.h"
#include "ovra.grpc.pb.h"

namespace benchsupport {

struct RigOptions {
    /// Names the scratch folder, `<temp>/<name>-<pid>`, that holds the service's files.
    std::string name = "service-bench";
    /// The simulator's line: its pace (Baud, LinePause) and faults.
    ampsim::SimOptions sim;
    /// Without gRPC the rig holds only the device link object and opens the link itself.
    bool grpc = true;
    /// Silences the service's trace lines while the rig lives: on a terminal they would
    /// dominate a measurement.
    bool quiet = false;
    /// Runs on the device once the simulator has started, before the service exists.
    std::function<void(ampsim::Device&)> prepareDevice;
    /// Changes the settings the rig gives the device link object (timings, the port opener).
    std::function<void(amp::AmpSettings&)> adjustSettings;
};

// Threads: owns none itself; the simulator, the device link object and the gRPC server own
// theirs and stop them on destruction, the server first, then the link, then the simulator.
class ServiceRig {
public:
    explicit ServiceRig(RigOptions options = {});
    ~ServiceRig();
    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    /// A byte request through SerialRead: `command` followed by the JSON text.
    std::string Read(std::uint8_t command, const std::string& json);

    bool opened = false;
    std::filesystem::path dir;
    std::ostringstream deviceLog;
    ampsim::Device* device = nullptr;  // owned by sim
    std::unique_ptr<ampsim::Simulator> sim;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp;
    std::unique_ptr<amp::Service> service;            // with gRPC only
    std::unique_ptr<ovra::Greeter::Service> greeter;  // with gRPC only
    std::unique_ptr<::grpc::Server> server;           // with gRPC only
    std::unique_ptr<ovra::Greeter::Stub> stub;        // with gRPC only
    int port = 0;

private:
    bool quiet_ = false;
    common::ConsoleSink previousSink_;
};

}  // namespace benchsupport
