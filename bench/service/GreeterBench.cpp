// Round trips of SerialRead with the link-status byte over a loopback gRPC connection, from
// one or several client threads at once (each thread with its own channel, like separate GUI
// windows would have).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpService.h"
#include "amp/AmpSettings.h"
#include "amp/api/grpc/Server.h"
#include "ovra.grpc.pb.h"

namespace {

struct Server {
    Server() {
        amp::AmpSettings settings;
        settings.logFile = std::filesystem::temp_directory_path() / "greeter-bench-swdl.log";
        settings.console = &console;
        settings.dltListen.port = 0;
        amp = std::make_unique<amp::AmpInterfaceTemplate>(settings);
        (void)amp->LoadConfig();
        service = amp::NewAmpService(*amp);
        greeter = amp::api::grpc::NewServer(*service);
        ::grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(greeter.get());
        server = builder.BuildAndStart();
    }
    std::ostringstream console;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp;
    std::unique_ptr<amp::Service> service;
    std::unique_ptr<ovra::Greeter::Service> greeter;
    std::unique_ptr<::grpc::Server> server;
    int port = 0;
};

Server& server() {
    static Server s;
    return s;
}

void BM_SerialReadLinkStatus(benchmark::State& state) {
    ::grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);  // a connection of its own per thread
    auto stub = ovra::Greeter::NewStub(::grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server().port), ::grpc::InsecureChannelCredentials(), args));
    ovra::SerialData req;
    req.set_data("\x03");
    for (auto _ : state) {
        ::grpc::ClientContext ctx;
        ovra::SerialData res;
        auto status = stub->SerialRead(&ctx, req, &res);
        if (!status.ok() || res.data() != R"({"rc":1})") state.SkipWithError("wrong answer");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialReadLinkStatus)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
