/*
 * Builds the stack from the bottom up, from simulator through link object, service and gRPC server
 * to the client stub, and the destructor takes it down from the top. A simulator or server that
 * fails to start ends construction early with opened still false, so callers check opened first.
 * Read goes through the stub and therefore needs the gRPC variant with a started server.
 */
#include "support/ServiceRig.h"

#include <unistd.h>

#include "amp/AmpService.h"
#include "amp/api/grpc/Server.h"
#include "platform/PortList.h"

namespace benchsupport {

ServiceRig::ServiceRig(RigOptions options) : quiet_(options.quiet) {
    if (quiet_) previousSink_ = common::SetConsoleSink([](std::string_view) {});

    dir =
        std::filesystem::temp_directory_path() / (options.name + "-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    auto dev = std::make_unique<ampsim::Device>();
    // Taken before the move, because the simulator owns the device afterwards; a failed start
    // clears the pointer so that it cannot dangle.
    device = dev.get();
    auto started = ampsim::Simulator::Start(options.sim, std::move(dev));
    if (!started.Ok()) {
        device = nullptr;
        return;
    }
    sim = std::move(started).Value();
    if (options.prepareDevice) options.prepareDevice(*device);

    platform::PortInfo portInfo;
    portInfo.Name = sim->SlavePath();
    portInfo.IsUSB = true;
    amp::AmpSettings settings;
    settings.logFile = dir / "swdl.log";
    settings.defaultEqFile = dir / "DefaultEQ.hex";
    settings.console = &deviceLog;
    settings.dltListen.port = 0;
    settings.portLister = std::make_shared<platform::FixedPortLister>(
        platform::PortListing{{portInfo}, std::nullopt});
    if (options.adjustSettings) options.adjustSettings(settings);
    amp = std::make_unique<amp::AmpInterfaceTemplate>(settings);
    (void)amp->LoadConfig();

    if (!options.grpc) {
        opened = amp->AutoConnect().Ok();
        return;
    }
    service = amp::NewAmpService(*amp);
    greeter = amp::api::grpc::NewServer(*service);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system choose, and BuildAndStart stores the choice in port, so the channel
    // address can only be formed after it.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(greeter.get());
    server = builder.BuildAndStart();
    if (!server) return;
    stub = ovra::Greeter::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                        ::grpc::InsecureChannelCredentials()));
    ::grpc::ClientContext ctx;
    // Bounds the wait, so a link that never opens cannot hang the constructor.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ovra::SerialStatus st;
    opened =
        stub->SerialOpen(&ctx, google::protobuf::Empty(), &st).ok() && st.status() && amp->IsOpen();
}

ServiceRig::~ServiceRig() {
    // Calls still running after two seconds are cancelled. The resets below then release each
    // object before the one it was built on: greeter before service, service before link object,
    // link object before simulator.
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    stub.reset();
    server.reset();
    greeter.reset();
    service.reset();
    amp.reset();
    sim.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (quiet_) common::SetConsoleSink(previousSink_);
}

std::string ServiceRig::Read(std::uint8_t command, const std::string& json) {
    ::grpc::ClientContext ctx;
    ovra::SerialData req, res;
    // The count-and-character constructor keeps the command as one raw byte, even 0: command 16
    // sends byte 0x10, then the JSON.
    req.set_data(std::string(1, static_cast<char>(command)) + json);
    if (!stub->SerialRead(&ctx, req, &res).ok()) return "<grpc failed>";
    return res.data();
}

}  // namespace benchsupport
