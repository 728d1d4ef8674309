// The service as a process of its own, driven end to end by the Linux client: the Windows
// build under Wine (scripts/test-windows.sh), or the Linux build for comparison. The device is
// the simulated amplifier, in this process on a pseudo-terminal, so that its state can be read
// byte for byte; or the one inside ovra-sim on its line in memory, whose state the test reads
// back through the service.
//
// Set up by the caller:
//   OVRA_E2E_SERVICE    the service's command line up to its port argument, words separated by
//                       blanks ("wine build-win/src/cmd/amp/ovra-port.exe" or
//                       "build/src/cmd/amp/ovra-port"); with OVRA_E2E_SIM_IN_SERVICE=1 the whole
//                       command line of a service with its own simulated amplifier
//                       ("build/src/cmd/amp/ovra-sim", "wine build-win/src/cmd/amp/ovra-sim.exe")
//   OVRA_E2E_SIM_IN_SERVICE  1: the service holds the simulated amplifier (ovra-sim); the test
//                       starts none and gives the service no port
//   OVRA_E2E_PORT_NAME  the port name the service opens (e.g. COM8); empty or unset: the
//                       simulator's pseudo-terminal itself
//   OVRA_E2E_PORT_LINK  a path that the caller mapped to OVRA_E2E_PORT_NAME (Wine's registry);
//                       the test points it at the simulator's pseudo-terminal
// Figures (one call's median, a full parameter read and write) are printed as "figure:" lines.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ampsim/AdminState.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "ovra.grpc.pb.h"
#include "ovractl/Commands.h"
#include "testsupport/ServiceFixture.h"
#include "testsupport/Subprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::Subprocess;

// Ports the service fixes; nothing else may hold them while the service runs.
constexpr int kMqttPort = 1883;
constexpr int kLogRelayPort = 3490;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The program's path as the shell would find it (the test's child processes start by path).
std::string Which(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    std::istringstream path(Env("PATH") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(path, dir, ':');) {
        const fs::path candidate = fs::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return program;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The port and product ovra-sim gives its simulated amplifier.
constexpr const char* kSimPortName = "SIM1";

// The simulator, the service process and a client, shared by the tests of a suite in order:
// starting the service under Wine takes seconds.
struct Rig {
    fs::path dir;
    // The device in this process; null when the service holds it (simInService).
    std::unique_ptr<ampsim::Simulator> sim;
    ampsim::Device* device = nullptr;
    bool simInService = Env("OVRA_E2E_SIM_IN_SERVICE") == "1";
    std::string portName;  // the port the service lists
    std::unique_ptr<Subprocess> service;
    int grpcPort = 0;

    ::testing::AssertionResult Start() {
        const auto service_command = Words(Env("OVRA_E2E_SERVICE"));
        if (service_command.empty())
            return ::testing::AssertionFailure() << "OVRA_E2E_SERVICE is not set";
        dir = fs::temp_directory_path() / ("ovra-e2e-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        grpcPort = testsupport::FreeTcpPort();
        auto argv = service_command;
        argv.front() = Which(argv.front());
        std::map<std::string, std::optional<std::string>> env = {
            {"OVRA_AMP_GRPC_PORT", std::to_string(grpcPort)}, {"OVRA_AMP_LOG_LEVEL", "info"}};
        if (simInService) {
            portName = kSimPortName;
            env["OVRA_SIM_LOG_RATE"] = "20";
        } else if (auto started = StartSimulator(argv); !started) {
            return started;
        }
        service = std::make_unique<Subprocess>(Subprocess::Options{argv, dir, env});
        // The service is ready once its gRPC API answers.
        return Eventually(
            [&] {
                return Ovractl({"hello", "wine"}) == 0;
            },
            120s, "the service's gRPC API");
    }

    // The simulator in this process, and its port as the service's last argument.
    ::testing::AssertionResult StartSimulator(std::vector<std::string>& argv) {
        auto dev = std::make_unique<ampsim::Device>();
        device = dev.get();
        ampsim::SimOptions options;
        options.LogRate = 20;
        auto started = ampsim::Simulator::Start(options, std::move(dev));
        if (!started.Ok()) return ::testing::AssertionFailure() << started.Err().Text();
        sim = std::move(started).Value();
        device->WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 50ms; });

        std::string port = Env("OVRA_E2E_PORT_NAME");
        if (const std::string link = Env("OVRA_E2E_PORT_LINK"); !link.empty()) {
            std::error_code ec;
            fs::remove(link, ec);
            fs::create_symlink(sim->SlavePath(), link);
        }
        if (port.empty()) port = sim->SlavePath();
        argv.push_back(port);
        portName = port;
        return ::testing::AssertionSuccess();
    }

    void Stop() {
        service.reset();
        sim.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // ovractl, the Linux client, against the service; its output in `out`.
    int Ovractl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(),
                    {"--target", "127.0.0.1:" + std::to_string(grpcPort), "--timeout", "120"});
        std::ostringstream o;
        std::ostringstream e;
        const int rc = ovractl::Run(args, o, e, {});
        if (out) *out = o.str() + e.str();
        return rc;
    }

    std::vector<std::uint8_t> Memory() {
        return device->WithState([](ampsim::DeviceState& st) { return st.Memory; });
    }

    // The file's text, for comparing parameter documents.
    static std::string Text(const std::string& file) {
        std::ifstream f(file, std::ios::binary);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    }

    // Flash bytes through the service's image data reads (at most 256 bytes a request).
    ::testing::AssertionResult ReadFlash(std::uint32_t address, std::uint32_t length,
                                         std::vector<std::uint8_t>& out) {
        out.clear();
        for (std::uint32_t off = 0; off < length; off += 256) {
            const auto len = std::min<std::uint32_t>(256, length - off);
            const jsonpath::Json request = {
                {"method", "data"},
                {"type", "read"},
                {"body", {{"address", address}, {"length", len}, {"offset", off}}}};
            std::string reply;
            if (Ovractl({"read", "7", jsonpath::Dump(request)}, &reply) != 0)
                return ::testing::AssertionFailure() << "image read at " << off << ": " << reply;
            const auto open = reply.find('{');
            auto doc =
                jsonpath::Parse(open == std::string::npos ? std::string() : reply.substr(open));
            if (!doc.Ok() || !doc->is_object() || !doc->contains("body") ||
                !(*doc)["body"]["data"].is_array())
                return ::testing::AssertionFailure() << "image read at " << off << ": " << reply;
            for (const auto& b : (*doc)["body"]["data"]) out.push_back(b.get<std::uint8_t>());
        }
        return ::testing::AssertionSuccess();
    }
};

class ServiceProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig_ = new Rig;
        startResult_ = rig_->Start();
    }
    static void TearDownTestSuite() {
        rig_->Stop();
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(startResult_);
        ASSERT_TRUE(rig_->service) << "the service was stopped by an earlier test";
    }
    Rig& R() { return *rig_; }

    static Rig* rig_;
    static ::testing::AssertionResult startResult_;
};

Rig* ServiceProcessTest::rig_ = nullptr;
::testing::AssertionResult ServiceProcessTest::startResult_ = ::testing::AssertionFailure();

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST_F(ServiceProcessTest, OpensTheLinkAndAnswersTheFirstRequests) {
    std::string out;
    ASSERT_EQ(R().Ovractl({"hello", "wine"}, &out), 0) << out;
    EXPECT_NE(out.find("wine"), std::string::npos) << out;
    // The service lists the port it was given; ovra-sim its simulated one, and says so.
    ASSERT_EQ(R().Ovractl({"ports"}, &out), 0) << out;
    EXPECT_NE(out.find(R().portName), std::string::npos) << out;
    if (R().simInService) {
        EXPECT_NE(R().service->Stdout().find("SIMULATED amplifier on port SIM1"), std::string::npos)
            << R().service->Stdout();
    }
    ASSERT_EQ(R().Ovractl({"open"}, &out), 0) << out;
    ASSERT_EQ(R().Ovractl({"status"}, &out), 0) << out;
    EXPECT_NE(out.find("open"), std::string::npos) << out;
    ASSERT_EQ(R().Ovractl({"version"}, &out), 0) << out;
    ASSERT_EQ(R().Ovractl({"info"}, &out), 0) << out;
    EXPECT_NE(out.find("LV-16K"), std::string::npos) << out;
    // Six entries with preset 5 empty; the names are not compared, since under Wine, which has
    // no GB18030 code page, they do not convert.
    ASSERT_EQ(R().Ovractl({"presets"}, &out), 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_NE(out.find("5  (empty)"), std::string::npos) << out;
}

// The simulator starts with a memory pattern that is no valid parameter set; the first round
// trip writes its canonical form. From then on a read and a write back change no byte. Between
// the read and the write one output gain is changed on the device, so that the write back has
// something to undo: the read after it must give the document read before the change.
TEST_F(ServiceProcessTest, FullParameterReadAndWriteBackLeaveTheMemoryUnchanged) {
    const std::string first = (R().dir / "first.json").string();
    const std::string file = (R().dir / "params.json").string();
    const std::string changed = (R().dir / "changed.json").string();
    const std::string again = (R().dir / "again.json").string();
    std::string out;
    ASSERT_EQ(R().Ovractl({"params-read", first}, &out), 0) << out;
    ASSERT_EQ(R().Ovractl({"params-write", first}, &out), 0) << out;
    std::vector<std::uint8_t> before;
    std::size_t writesBefore = 0;
    if (R().device) {
        before = R().Memory();
        writesBefore =
            R().device->WithState([](ampsim::DeviceState& st) { return st.Tune.Writes.size(); });
    }

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(R().Ovractl({"params-read", file}, &out), 0) << out;
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(R().Ovractl({"gain-set", "3", "-6.5"}, &out), 0) << out;
    ASSERT_EQ(R().Ovractl({"params-read", changed}, &out), 0) << out;
    EXPECT_NE(Rig::Text(changed), Rig::Text(file)) << "the gain did not change on the device";
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(R().Ovractl({"params-write", file}, &out), 0) << out;
    auto t3 = std::chrono::steady_clock::now();
    std::cout << "figure: full parameter read " << Seconds(t1 - t0) * 1000 << " ms, write "
              << Seconds(t3 - t2) * 1000 << " ms\n";
    ASSERT_EQ(R().Ovractl({"params-read", again}, &out), 0) << out;
    EXPECT_EQ(Rig::Text(again), Rig::Text(file)) << "the write back did not restore the document";
    if (R().device) {
        const auto writesAfter =
            R().device->WithState([](ampsim::DeviceState& st) { return st.Tune.Writes.size(); });
        EXPECT_GT(writesAfter, writesBefore) << "the write reached the device";
        EXPECT_TRUE(R().Memory() == before) << "the parameter memory changed";
    }
}

TEST_F(ServiceProcessTest, SceneReadRunsTo1000) {
    std::string out;
    ASSERT_EQ(R().Ovractl({"scene", "read"}, &out), 0) << out;
    EXPECT_NE(out.find("1000"), std::string::npos) << out;
}

// The device's record when it is in this process; else the service's trace line of a live-tune
// message that the device answered ("Delay &{}"; a failed send prints its error instead).
TEST_F(ServiceProcessTest, ALiveSetterReachesTheDevice) {
    auto answered = [&] {
        const std::string text = R().service->Stdout();
        std::size_t n = 0;
        for (auto at = text.find("Delay &{}"); at != std::string::npos;
             at = text.find("Delay &{}", at + 1))
            ++n;
        return n;
    };
    std::shared_ptr<ampsim::LiveTuneRecord> record;
    if (R().device)
        record = R().device->WithState([](ampsim::DeviceState& st) { return st.LiveTune.Record; });
    const auto before = record ? record->Messages().size() : answered();
    std::string out;
    ASSERT_EQ(R().Ovractl({"delay", "2", "48"}, &out), 0) << out;
    EXPECT_TRUE(
        Eventually([&] { return (record ? record->Messages().size() : answered()) > before; }, 30s,
                   "a live-tune message at the device"));
}

TEST_F(ServiceProcessTest, FirmwareUpdateOf64KiBRunsToTheEndAndTheFlashIsExact) {
    constexpr std::uint32_t kAddr = ampsim::kFlashBase + 0x8000;
    std::vector<std::uint8_t> data(64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    hexa::Image image;
    ASSERT_TRUE(image.Add(kAddr, data).Ok());
    const std::string file = (R().dir / "firmware.hex").string();
    std::ofstream(file) << hexa::ToHex(image);

    std::string out;
    ASSERT_EQ(R().Ovractl({"update", file}, &out), 0) << out;
    std::vector<std::uint8_t> flash;
    if (R().device) {
        flash = R().device->WithState([&](ampsim::DeviceState& st) {
            return st.Admin.FlashBytes(kAddr, static_cast<std::uint32_t>(data.size()));
        });
    } else {
        ASSERT_TRUE(R().ReadFlash(kAddr, static_cast<std::uint32_t>(data.size()), flash));
    }
    EXPECT_TRUE(flash == data) << "the flash differs from the image";
    std::string status;
    ASSERT_EQ(R().Ovractl({"read", "7", R"({"method":"updateStatus","type":"read"})"}, &status), 0);
    EXPECT_NE(status.find("\"state\": 7"), std::string::npos) << status;
}

TEST_F(ServiceProcessTest, TheEmbeddedBrokerCarriesMcuLog) {
    Subprocess sub({{Which("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(kMqttPort),
                     "-t", "mcu/log", "-C", "1", "-W", "60"},
                    R().dir,
                    {}});
    // Lines are sent until the subscriber, whose subscription may not be in place yet, shows one.
    std::string lastPub;
    ASSERT_TRUE(Eventually(
        [&] {
            Subprocess pub(
                {{Which("mosquitto_pub"), "-h", "127.0.0.1", "-p", std::to_string(kMqttPort), "-t",
                  "mcu/log", "-m", "line through the broker"},
                 R().dir,
                 {}});
            const auto status = pub.Wait(20s);
            lastPub = "status " + (status ? std::to_string(*status) : std::string("none")) +
                      ", stderr: " + pub.Stderr();
            return status == 0 && sub.Stdout().find("line through the broker") != std::string::npos;
        },
        60s, "mcu/log at mosquitto_sub"))
        << "last mosquitto_pub: " << lastPub << "\nmosquitto_sub: " << sub.Stdout() << sub.Stderr()
        << "\nservice:\n"
        << R().service->Stdout();
}

TEST_F(ServiceProcessTest, ALogRelayClientReceivesDeviceLogFrames) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kLogRelayPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    EXPECT_GT(n, 0) << "no device log frame within 30 s";
}

TEST_F(ServiceProcessTest, LinkStatusRoundTripFigure) {
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(R().grpcPort),
                                         ::grpc::InsecureChannelCredentials());
    auto stub = ovra::Greeter::NewStub(channel);
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        ovra::SerialData req;
        req.set_data(std::string("\x03{}", 3));
        ovra::SerialData rep;
        const auto t0 = std::chrono::steady_clock::now();
        const ::grpc::Status status = stub->SerialRead(&ctx, req, &rep);
        ASSERT_TRUE(status.ok()) << "call " << i << ": " << status.error_code() << " "
                                 << status.error_message();
        ms.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    std::cout << "figure: byte 3 round trip over gRPC, 1000 calls: p50 " << ms[500] << " ms, p99 "
              << ms[990] << " ms\n";
}

// Last: it ends the service.
TEST_F(ServiceProcessTest, CtrlCEndsTheServiceWithStatus0) {
    R().service->Signal(SIGINT);
    const auto status = R().service->Wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running 60 s after Ctrl+C\n" << R().service->Stdout();
    EXPECT_EQ(*status, 0) << R().service->Stdout();
    R().service.reset();
}

// The service's own MQTT client publishes its banner to mcu/log once, at start-up. To see it,
// a subscriber must be in place before the service starts: here the port is held by mosquitto,
// so the service's broker cannot listen (which the service logs and survives) and its client
// publishes to mosquitto.
TEST(ServiceBannerTest, TheServicePublishesItsBannerToMcuLog) {
    Subprocess broker(
        {{Which("mosquitto"), "-p", std::to_string(kMqttPort)}, fs::temp_directory_path(), {}});
    std::unique_ptr<Subprocess> sub;
    ASSERT_TRUE(Eventually(
        [&] {
            sub = std::make_unique<Subprocess>(Subprocess::Options{
                {Which("mosquitto_sub"), "-h", "127.0.0.1", "-p", std::to_string(kMqttPort), "-t",
                 "mcu/log", "-C", "1", "-W", "120"},
                fs::temp_directory_path(),
                {}});
            // A subscriber that cannot connect ends at once; one that stays has subscribed.
            return !sub->Wait(500ms).has_value();
        },
        20s, "a subscriber at mosquitto"));

    Rig rig;
    ASSERT_TRUE(rig.Start());
    const auto status = sub->Wait(120s);
    EXPECT_EQ(status, 0) << sub->Stdout() << sub->Stderr();
    EXPECT_NE(sub->Stdout().find("============MCU Console Log ====================="),
              std::string::npos)
        << sub->Stdout();
    rig.service->Signal(SIGINT);
    EXPECT_EQ(rig.service->Wait(60s), 0) << rig.service->Stdout();
    rig.Stop();
}

}  // namespace
