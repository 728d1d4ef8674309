#include "Startup.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include <asio.hpp>
#include <charconv>

#include "amp/AmpService.h"
#include "amp/api/grpc/Server.h"
#include "commInterface/CommunicationSerial2Template.h"
#include "common/Console.h"
#include "platform/ProcessEnd.h"

namespace cmd::amp {
namespace {

// The API lets any caller rewrite the amplifier's firmware and read its password, and the GUI
// runs on the same PC: the service listens on the loopback interface only.
constexpr const char* kListenHost = "127.0.0.1";

// Binds the port once to tell why it cannot be used; gRPC itself does not say.
common::Status probeListen(const std::string& port) {
    const std::string address = std::string(kListenHost) + ":" + port;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
        return common::Error(common::ErrorKind::InvalidArgument,
                             "listen tcp " + address + ": invalid port");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code err;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(kListenHost),
                                     static_cast<unsigned short>(value));
    acceptor.open(endpoint.protocol(), err);
    if (!err) acceptor.bind(endpoint, err);
    if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (err)
        return common::Error(common::ErrorKind::Io,
                             "listen tcp " + address + ": bind: " + err.message());
    return common::Ok();
}

}  // namespace

std::unique_ptr<mqtt::Broker> proxyMQTT(logger::Logger& log, mqtt::BrokerOptions options) {
    auto broker = std::make_unique<mqtt::Broker>(std::move(options));
    if (!broker->AddListener().Ok()) log.Error("Failed to listen on port MQTT");
    auto serve = broker->Serve();
    if (!serve.Ok()) log.Error("MQTT Serve Error " + serve.Err().Text());
    log.Error("MQTT Serve Start " + (serve.Ok() ? std::string() : serve.Err().Text()));
    return broker;
}

ServiceObjects newService(::amp::AmpSettings settings) {
    ServiceObjects objects;
    auto serial = std::make_unique<commInterface::CommunicationSerial2Template>(
        "asfasdf", "LocalSerial",
        commInterface::Serial2InterfaceParam{"/dev/ttyUSB0", "115200", "8", "1", "N", "1", "10"});
    commInterface::CommunicationSerial2Template& helper = *serial;
    objects.amp =
        std::make_unique<::amp::AmpInterfaceTemplate>(std::move(settings), std::move(serial));
    (void)objects.amp->LoadConfig();    // reports no error
    (void)objects.amp->MqttLoad();      // reports no error
    (void)helper.SetDefaultPortName();  // no port yet is no reason to stop
    objects.service = ::amp::NewAmpService(*objects.amp);
    return objects;
}

namespace {

// Server reflection lets gRPC tools discover ovra.Greeter without the schema file. It is a
// second service beside ovra.Greeter, so it is served only when asked for. The reflection
// library adds its plugin to every server builder as it loads; this option takes it out again
// or puts it in.
class ReflectionOption final : public ::grpc::ServerBuilderOption {
public:
    explicit ReflectionOption(bool on) : on_(on) {}
    void UpdateArguments(::grpc::ChannelArguments* /*args*/) override {}
    void UpdatePlugins(
        std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>>* plugins) override {
        auto reflection = std::make_unique<::grpc::reflection::ProtoServerReflectionPlugin>();
        const std::string name = reflection->name();
        std::erase_if(*plugins, [&](const auto& plugin) { return plugin->name() == name; });
        if (on_) plugins->push_back(std::move(reflection));
    }

private:
    bool on_;
};

}  // namespace

void startGRPCServer(::amp::Service& service, const std::string& port, bool reflection,
                     logger::Logger& log, common::Chan<Termination>& errors) {
    auto fail = [&](const std::string& why) {
        log.Error("Failed to listen on port " + port + ": " + why);
        exitProcess(1);
    };
    if (auto probe = probeListen(port); !probe.Ok()) fail(probe.Err().Text());

    auto greeter = ::amp::api::grpc::NewServer(service);
    ::grpc::ServerBuilder builder;
    builder.SetOption(std::make_unique<ReflectionOption>(reflection));
    int boundPort = 0;
    builder.AddListeningPort(std::string(kListenHost) + ":" + port,
                             ::grpc::InsecureServerCredentials(), &boundPort);
    // Without this a second server could share the port silently.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(greeter.get());
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server || boundPort == 0) fail("bind failed");

    log.Info("Authentication gRPC service started, exposed port " + port);
    server->Wait();
    (void)errors.TryPush(Termination{common::Error("grpc: the server has been stopped")});
    common::ConsolePrint("defer start");
}

void exitProcess(int status) { platform::EndProcessNow(status); }

}  // namespace cmd::amp
