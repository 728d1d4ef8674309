#pragma once

// The service end to end for integration tests: the simulated amplifier on a pseudo-terminal,
// the real device link object and facade behind a gRPC server on a loopback port, and a real
// gRPC client.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"
#include "amp/Service.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "common/ConsoleCapture.h"
#include "common_testing/Eventually.h"
#include "ovra.grpc.pb.h"

namespace testsupport {

using common_testing::Eventually;

class SimulatorPort;

/// A GoogleTest fixture with the whole service against `ampsim`. Derived fixtures change the
/// simulator's options or the link's settings by overriding the two hooks; SetUp starts it all
/// with the link closed, TearDown stops it.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The simulator's options; by default a quick line (1 ms pause between lines).
    virtual ampsim::SimOptions SimulatorOptions() const;
    /// Last changes to the device link's settings (times, files) before it is built.
    virtual void Configure(amp::AmpSettings& /*settings*/) const {}

    /// A deadline for one call: generous, so that loaded machines and sanitizers pass.
    static std::unique_ptr<::grpc::ClientContext> Ctx(
        std::chrono::milliseconds deadline = std::chrono::seconds(30));
    ovra::Greeter::Stub& Stub() { return *stub_; }
    /// A client of its own, on a channel of its own.
    std::unique_ptr<ovra::Greeter::Stub> NewStub() const;
    /// A channel of its own to the service, for clients other than the Greeter stub.
    std::shared_ptr<::grpc::Channel> NewChannel() const;
    /// A unary call by the method's full path ("/ovra.Greeter/SayHello") with the request's
    /// serialized bytes, as a client without the generated stub makes it: the call's status
    /// and, when it succeeded, the reply's bytes.
    std::pair<::grpc::Status, std::string> CallByPath(const std::string& path,
                                                      const std::string& request) const;

    /// Opens the link (SerialOpen) and says why when it did not open.
    ::testing::AssertionResult Open();
    ::testing::AssertionResult Close();
    /// SerialRead with the command byte followed by `json`; the reply bytes as text.
    std::string Read(std::uint8_t command, std::string_view json);
    /// SerialRead with a bare request (no command byte), e.g. a module request.
    std::string ReadBare(std::string_view json);
    /// SerialWrite with the command byte followed by `json`; the returned status.
    bool Write(std::uint8_t command, std::string_view json);

    ampsim::Simulator& Sim() { return *sim_; }
    /// Plugs in a new simulated device (SimulatorOptions(), a fresh device state) on a new
    /// pseudo-terminal after stopping the current one; the port list then shows the new port
    /// only, as when an adapter is pulled and plugged in again.
    ::testing::AssertionResult Replug();
    /// Makes the port list show these ports, in this order, instead of the simulator's port
    /// alone (several adapters, or none).
    void ShowPorts(std::vector<std::string> names);
    /// The simulated device: its state (`WithState`) and handler table.
    ampsim::Device& Device() { return *device_; }
    amp::AmpInterfaceTemplate& Amp() { return *amp_; }
    amp::Service& Service() { return *service_; }

    /// What the service printed on the console so far (the trace lines), and what the device
    /// link logger wrote to its console.
    std::string Console() { return console_.Text(); }
    void ClearConsole() { (void)console_.Take(); }
    std::string DeviceLogConsole() const { return deviceLog_.str(); }
    /// A folder of this test's own, removed afterwards; the device link's log file is in it.
    const std::filesystem::path& Dir() const { return dir_; }

private:
    common::ConsoleCapture console_;
    std::ostringstream deviceLog_;  // written by the device link logger's console sink
    std::filesystem::path dir_;
    ampsim::Device* device_ = nullptr;  // owned by sim_
    std::unique_ptr<ampsim::Simulator> sim_;
    std::shared_ptr<SimulatorPort> port_list_;  // the simulator's port as the port list
    std::unique_ptr<amp::AmpInterfaceTemplate> amp_;
    std::unique_ptr<amp::Service> service_;
    std::unique_ptr<ovra::Greeter::Service> greeter_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
    std::unique_ptr<ovra::Greeter::Stub> stub_;
};

}  // namespace testsupport
