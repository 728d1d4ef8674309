// A scene read of six named presets through the whole service against the simulated amplifier
// on a line paced like a 115200-baud UART: from the start request until the status query shows
// all six tasks done. Reported against the line's own bound for the same messages (the live
// parameter read, the six preset reads of the list, and per preset its call and parameter
// read): every byte of the base64 lines (markers and line feeds included) at 10 bits a byte,
// plus the 20 ms pause before each continuation line of a frame, in both directions.
//
// Counters: "bound_ms" is that bound, "mean_ms" the measured wall time, "ratio" their quotient.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpService.h"
#include "amp/api/grpc/Server.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"
#include "ovra.grpc.pb.h"
#include "platform/PortList.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBaud = 115200;
constexpr std::uint32_t kChunk = 200;

class OnePort final : public platform::PortLister {
public:
    explicit OnePort(std::string name) : name_(std::move(name)) {}
    platform::PortListing List() override {
        platform::PortListing l;
        platform::PortInfo p;
        p.Name = name_;
        p.IsUSB = true;
        l.Ports.push_back(p);
        return l;
    }

private:
    std::string name_;
};

// The service with its gRPC server and the paced simulator, opened once for all runs.
struct Rig {
    Rig() {
        dir = fs::temp_directory_path() / ("presets-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        ampsim::SimOptions options;
        options.Baud = kBaud;
        auto dev = std::make_unique<ampsim::Device>();
        device = dev.get();
        sim = std::move(ampsim::Simulator::Start(options, std::move(dev))).Value();

        amp::AmpSettings settings;
        settings.logFile = dir / "swdl.log";
        settings.console = &console;
        settings.dltListen.port = 0;
        settings.portLister = std::make_shared<OnePort>(sim->SlavePath());
        settings.defaultEqFile = dir / "DefaultEQ.hex";
        amp = std::make_unique<amp::AmpInterfaceTemplate>(settings);
        (void)amp->LoadConfig();
        service = amp::NewAmpService(*amp);
        greeter = amp::api::grpc::NewServer(*service);
        ::grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(greeter.get());
        server = builder.BuildAndStart();
        stub = ovra::Greeter::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext ctx;
        google::protobuf::Empty none;
        ovra::SerialStatus status;
        opened = stub->SerialOpen(&ctx, none, &status).ok() && amp->IsOpen();
        // Six named presets, each with parameters of its own.
        for (int n = 1; opened && n <= 6; ++n)
            opened = Read(10, R"({"method":"preset","type":"write","body":{"preset":)" +
                                  std::to_string(n) + R"(,"name":"P)" + std::to_string(n) +
                                  R"(","action":"store"}})") ==
                     R"({"method":"preset","type":"writeRsp","rc":0})";
        device->WithState([](ampsim::DeviceState& st) {
            for (std::size_t n = 1; n <= 6; ++n)
                for (std::size_t i = 0; i < st.Tune.Presets[n].Memory.size(); ++i)
                    st.Tune.Presets[n].Memory[i] = static_cast<std::uint8_t>(i * 7 + n * 53);
        });
    }
    ~Rig() {
        server->Shutdown();
        sim->Stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string Read(std::uint8_t command, const std::string& json) {
        ::grpc::ClientContext ctx;
        ovra::SerialData req, res;
        req.set_data(std::string(1, static_cast<char>(command)) + json);
        if (!stub->SerialRead(&ctx, req, &res).ok()) return "<grpc failed>";
        return res.data();
    }

    fs::path dir;
    std::ostringstream console;
    ampsim::Device* device = nullptr;
    std::unique_ptr<ampsim::Simulator> sim;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp;
    std::unique_ptr<amp::Service> service;
    std::unique_ptr<ovra::Greeter::Service> greeter;
    std::unique_ptr<::grpc::Server> server;
    std::unique_ptr<ovra::Greeter::Stub> stub;
    int port = 0;
    bool opened = false;
};

Rig& rig() {
    static Rig r;
    return r;
}

// The time the line needs for one message: its frame as base64 lines of marker, text and
// line feed at 10 bits a byte, and the pause before every continuation line.
double lineSeconds(nmp::NmpBase& rec) {
    nmp::NmpMsg msg = rec.Msg();
    auto plain = nmp::EncodeNmpPlain(msg);
    const std::size_t chars = nmserial::Base64Encode(nmserial::EncodeFrame(*plain)).size();
    const std::size_t lines = (chars + nmserial::kMaxLineChars - 1) / nmserial::kMaxLineChars;
    const std::size_t bytes = chars + lines * 3;
    const double pause = std::chrono::duration<double>(nmserial::kLinePause).count();
    return static_cast<double>(bytes) * 10.0 / kBaud + static_cast<double>(lines - 1) * pause;
}

template <class Rec>
void header(Rec& rec, std::uint8_t seq) {
    rec.SetHdr(nmp::NmpHdr{Rec::kOp, 0, 0, Rec::kGroup, seq, Rec::kId});
}

// Reading `memory` in reads of 200 bytes from address 0, as the device answers.
double readBound(const std::vector<std::uint8_t>& memory) {
    double s = 0;
    const std::size_t n = memory.size();
    for (std::size_t off = 0; off < n; off += kChunk) {
        const std::size_t f = std::min<std::size_t>(kChunk, n - off);
        nmp::TuneReadReq req;
        header(req, 0);
        req.Address = static_cast<std::uint32_t>(off);
        req.Len = kChunk;
        nmp::TuneReadRsp rsp;
        header(rsp, 0);
        rsp.Rc = 0;
        rsp.Data = std::vector<std::uint8_t>(memory.begin() + static_cast<std::ptrdiff_t>(off),
                                             memory.begin() + static_cast<std::ptrdiff_t>(off + f));
        rsp.Len = static_cast<std::uint32_t>(f);
        rsp.Max = static_cast<std::uint32_t>(n);
        s += lineSeconds(req) + lineSeconds(rsp);
    }
    return s;
}

// The whole scene read: the live set, the list of six, and per preset its call and its set.
double sceneBound(Rig& r) {
    return r.device->WithState([](ampsim::DeviceState& st) {
        double s = readBound(st.Memory);
        for (std::int32_t n = 1; n <= 6; ++n) {
            const auto& p = st.Tune.Presets[static_cast<std::size_t>(n)];
            nmp::TuneModeReadReq lreq;
            header(lreq, 0);
            lreq.Preset = n;
            nmp::TuneModeReadRsp lrsp;
            header(lrsp, 0);
            lrsp.Name = p.Name;
            lrsp.Crc = 0xFFFF;
            nmp::TuneModeWriteReq creq;
            header(creq, 0);
            creq.Preset = n;
            creq.Name = p.Name;
            nmp::TuneModeWriteRsp crsp;
            header(crsp, 0);
            s += lineSeconds(lreq) + lineSeconds(lrsp) + lineSeconds(creq) + lineSeconds(crsp) +
                 readBound(p.Memory);
        }
        return s;
    });
}

void BM_SceneReadSixNamedPresets(benchmark::State& state) {
    Rig& r = rig();
    if (!r.opened) return state.SkipWithError("the link or the presets did not open");
    const double bound = sceneBound(r);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (r.Read(16, R"({"method":"start","type":"read","body":{}})") !=
            R"({"method":"scene","type":"read","rc":0})")
            return state.SkipWithError("the scene read did not start");
        // The status query does not touch the line; a short poll adds little to the time.
        while (
            r.Read(16, R"({"method":"query","type":"read","body":{}})").find(R"("donetasks":6)") ==
            std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        (void)r.Read(16, R"({"method":"restore","type":"write","body":{}})");
        state.ResumeTiming();
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["bound_ms"] = bound * 1000;
    state.counters["mean_ms"] = mean * 1000;
    state.counters["ratio"] = mean / bound;
}
BENCHMARK(BM_SceneReadSixNamedPresets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
