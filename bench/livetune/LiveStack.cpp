/*
 * Runs the amplifier service in process against a simulated device on a pseudo-terminal and opens
 * the link through a real gRPC call over loopback. The constructor builds from the device upwards:
 * simulator, service, server, client stub, then the open. A failed simulator or server start
 * returns early, so callers must check `opened` before using the stub.
 */
#include "LiveStack.h"

#include <unistd.h>

#include <filesystem>

#include "amp/AmpService.h"
#include "amp/api/grpc/Server.h"
#include "common/Console.h"

namespace livebench {

LiveStack::LiveStack(std::chrono::milliseconds watchdogPeriod) {
    // The service's trace lines would dominate a measurement on a terminal.
    common::SetConsoleSink([](std::string_view) {});

    ampsim::SimOptions options;
    options.LinePause = std::chrono::milliseconds(0);
    auto dev = std::make_unique<ampsim::Device>();
    // Taken before the move below empties `dev`; this pointer does not own the device.
    device = dev.get();
    auto started = ampsim::Simulator::Start(options, std::move(dev));
    if (!started.Ok()) return;
    sim = std::move(started).Value();

    platform::PortInfo portInfo;
    portInfo.Name = sim->SlavePath();
    portInfo.IsUSB = true;
    amp::AmpSettings settings;
    // The process id keeps the logs of concurrent runs apart.
    settings.logFile = std::filesystem::temp_directory_path() /
                       ("livetune-bench-" + std::to_string(::getpid()) + "-swdl.log");
    settings.console = &deviceLog;
    settings.mqttPort = 9;  // nothing listens there: no MQTT traffic during the measurement
    settings.dltListen.port = 0;
    settings.portLister = std::make_shared<platform::FixedPortLister>(
        platform::PortListing{{portInfo}, std::nullopt});
    settings.watchdogPeriod = watchdogPeriod;
    amp = std::make_unique<amp::AmpInterfaceTemplate>(settings);
    (void)amp->LoadConfig();
    service = amp::NewAmpService(*amp);
    greeter = amp::api::grpc::NewServer(*service);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose; `port` is filled in by BuildAndStart, so the channel can only
    // be created after it.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(greeter.get());
    server = builder.BuildAndStart();
    if (!server) return;
    stub = ovra::Greeter::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                        ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ovra::SerialStatus st;
    // Needs both a successful RPC and a true status in the reply; running into the 30 s deadline
    // counts as not opened.
    opened = stub->SerialOpen(&ctx, google::protobuf::Empty(), &st).ok() && st.status();
}

LiveStack::~LiveStack() {
    // Calls still running after 2 s are cancelled. The server stops before `amp` goes, and the
    // simulator outlives `amp`, which uses its port.
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    amp.reset();
    sim.reset();
    common::SetConsoleSink({});
}

}  // namespace livebench
