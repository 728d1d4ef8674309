// The service program interrupted (Ctrl-C) while a scene read and a firmware update run on its
// simulated amplifier: it must end with status 0 within a bound, say why it ended, and leave
// no process or port behind.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "ovra.grpc.pb.h"
#include "testsupport/Subprocess.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kScene = 16;

// The pids of a process's children, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child;
        while (in >> child) out.push_back(child);
    }
    return out;
}

// True when a TCP port can be bound again on `host` (0: all interfaces).
bool canBind(int port, in_addr_t host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // TIME_WAIT is no holder
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ovra-interrupt-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read(ovra::Greeter::Stub& stub, std::uint8_t command, const std::string& json) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
        ovra::SerialData req, res;
        req.set_data(std::string(1, static_cast<char>(command)) + json);
        const auto rpc = stub.SerialRead(&ctx, req, &res);
        EXPECT_TRUE(rpc.ok()) << rpc.error_message();
        return res.data();
    }

    fs::path dir_;
};

TEST_F(InterruptTest, CtrlCWhileSceneReadAndUpdateRunEndsCleanly) {
    const int port = testsupport::FreeTcpPort();
    Subprocess ovra(Subprocess::Options{
        .argv = {OVRA_SIM_BINARY},
        .workDir = dir_,
        .env = {{"OVRA_AMP_GRPC_PORT", std::to_string(port)}, {"OVRA_AMP_LOG_LEVEL", std::nullopt}},
    });
    ASSERT_TRUE(ovra.WaitForOutput("exposed port", 20s)) << ovra.Stdout();
    auto stub = ovra::Greeter::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                             ::grpc::InsecureChannelCredentials()));
    {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
        ovra::SerialStatus st;
        ASSERT_TRUE(stub->SerialOpen(&ctx, google::protobuf::Empty(), &st).ok());
        ASSERT_TRUE(st.status()) << st.error();
    }

    // An update of 16 chunks: with the device's restarts it runs for several seconds.
    hexa::Image image;
    std::vector<std::uint8_t> data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(image.Add(0x08004000, data).Ok());
    const fs::path file = dir_ / "firmware.hex";
    std::ofstream(file) << hexa::ToHex(image);
    // The scene read first: once the update runs it owns the link and refuses a new job. The
    // scene read's own requests are refused from then on too, so it may end at any moment after
    // the update starts: it is seen under way before that.
    EXPECT_EQ(read(*stub, kScene, R"({"method":"start","type":"read","body":{}})"),
              R"({"method":"scene","type":"read","rc":0})");
    auto scene =
        jsonpath::Parse(read(*stub, kScene, R"({"method":"query","type":"read","body":{}})"));
    ASSERT_TRUE(scene.Ok());
    ASSERT_LT((*scene)["donetasks"].get<int>(), 6) << "the scene read ended too soon";
    EXPECT_EQ(
        read(*stub, kImage,
             R"({"method":"updateStart","type":"write","body":{"file":")" + file.string() + "\"}}"),
        R"({"method":"updateStart","type":"writeRsp","rc":0})");

    // The update is under way.
    auto update = jsonpath::Parse(
        read(*stub, kImage, R"({"method":"updateStatus","type":"read","body":{}})"));
    ASSERT_TRUE(update.Ok());
    const int state = (*update)["body"]["state"].get<int>();
    ASSERT_TRUE(state >= 1 && state <= 6) << "the update is not running: " << state;

    const std::vector<pid_t> children = childrenOf(ovra.Pid());
    const auto signalled = std::chrono::steady_clock::now();
    ovra.Signal(SIGINT);
    const auto status = ovra.Wait(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - signalled)
                          .count();
    ASSERT_TRUE(status.has_value()) << "still running 20 s after the interrupt";
    EXPECT_EQ(*status, 0);
    std::cout << "[figures] exit " << took << " ms after the interrupt, scene tasks done "
              << (*scene)["donetasks"].get<int>() << ", update state " << state << "\n";

    // The termination line, then the last words of the main task. The jobs' threads are not
    // joined before the process ends, so a trace line of theirs may still come after these.
    const std::string out = ovra.Stdout();
    const std::size_t terminated =
        out.find(R"({"level":"error","message":"Authentication service terminated: interrupt")");
    EXPECT_NE(terminated, std::string::npos) << out;
    EXPECT_NE(out.find("Main defer start", terminated == std::string::npos ? 0 : terminated),
              std::string::npos)
        << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    for (pid_t child : children) EXPECT_NE(::kill(child, 0), 0) << "child " << child << " left";
    EXPECT_TRUE(canBind(port, INADDR_LOOPBACK)) << "the gRPC port is still held";
    EXPECT_TRUE(canBind(3490, INADDR_ANY)) << "the device log port is still held";
    EXPECT_TRUE(canBind(1883, INADDR_LOOPBACK)) << "the MQTT port is still held";
}

}  // namespace
