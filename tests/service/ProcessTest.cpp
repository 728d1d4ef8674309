// The ovra program as a user starts it: environment, exit statuses, console and log lines,
// the MQTT banner and a held MQTT port.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "mqtt/Broker.h"
#include "ovra.grpc.pb.h"
#include "testsupport/Subprocess.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("ovra-process-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<Subprocess> start(std::optional<std::string> level, std::optional<std::string> port) {
        return std::make_unique<Subprocess>(Subprocess::Options{
            .argv = {OVRA_BINARY},
            .workDir = dir_,
            .env = {{"OVRA_AMP_LOG_LEVEL", level}, {"OVRA_AMP_GRPC_PORT", port}},
        });
    }

    static bool sayHello(int port) {
        auto stub = ovra::Greeter::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        ovra::HelloRequest req;
        req.set_name("abc");
        ovra::HelloReply res;
        return stub->SayHello(&ctx, req, &res).ok() && res.message() == "abctest";
    }

    fs::path dir_;
};

TEST_F(ProcessTest, InterruptEndsWithStatusZero) {
    struct Case {
        std::optional<std::string> level;
        bool infoShown;
    } cases[] = {{std::nullopt, true}, {"DEBUG", true}, {"Warn", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.value_or("(unset)"));
        const int port = testsupport::FreeTcpPort();
        auto ovra = start(c.level, std::to_string(port));
        ASSERT_TRUE(ovra->WaitForOutput("DefaultLogger init success", 10s));
        if (c.infoShown) {
            ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
        }
        // The gRPC task logs only at info; with "Warn" the service is up once it answers.
        bool answered = false;
        for (int i = 0; i < 50 && !answered; ++i) {
            answered = sayHello(port);
            if (!answered) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(answered);
        ovra->Signal(SIGINT);
        ASSERT_EQ(ovra->Wait(10s), 0) << ovra->Stdout();
        const std::string out = ovra->Stdout();
        EXPECT_NE(out.find(R"({"level":"error","message":"Authentication service terminated: interrupt","ts":")"),
                  std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("Main defer start")) << out;
        EXPECT_EQ(out.find("Authentication gRPC service started, exposed port " + std::to_string(port)) !=
                      std::string::npos,
                  c.infoShown) << out;
        EXPECT_TRUE(fs::exists(dir_ / "swdl.log"));
        fs::remove_all(dir_);
    }
}

TEST_F(ProcessTest, EmptyPortTakesTheDefault) {
    auto ovra = start("", "");
    ASSERT_TRUE(ovra->WaitForOutput("Authentication gRPC service started, exposed port 5001", 10s));
    EXPECT_TRUE(sayHello(5001));
    ovra->Signal(SIGINT);
    EXPECT_EQ(ovra->Wait(10s), 0);
}

TEST_F(ProcessTest, UnknownLogLevelExitsWithStatusOneBeforeOpeningAnything) {
    auto ovra = start("trace", std::nullopt);
    ASSERT_EQ(ovra->Wait(10s), 1);
    EXPECT_EQ(ovra->Stdout(), "");
    const std::string err = ovra->Stderr();
    std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \{"level":"error","message":"unrecognized log level: trace","ts":"[^"]+"\}\n$)");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    EXPECT_FALSE(fs::exists(dir_ / "swdl.log"));
}

TEST_F(ProcessTest, PortInUseExitsWithStatusOne) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    for (const std::string& bad : {port, std::string("notaport")}) {
        auto ovra = start(std::nullopt, bad);
        ASSERT_EQ(ovra->Wait(20s), 1) << ovra->Stdout();
        EXPECT_NE(ovra->Stdout().find("\"message\":\"Failed to listen on port " + bad + ": "),
                  std::string::npos) << ovra->Stdout();
    }
    ::close(fd);
}

TEST_F(ProcessTest, HeldMqttPortDoesNotStopTheServiceAndTheBannerReachesSubscribers) {
    // Another program holds port 1883: here an MQTT broker in this test, with a subscriber of
    // "mcu/log" that is there before the service starts.
    mqtt::BrokerOptions options;
    options.port = 1883;
    mqtt::Broker other(options);
    ASSERT_TRUE(other.AddListener().Ok()) << "port 1883 must be free for this test";
    ASSERT_TRUE(other.Serve().Ok());
    fs::create_directories(dir_);
    Subprocess subscriber(Subprocess::Options{
        .argv = {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", "1883", "-t", "mcu/log",
                 "-C", "1", "-W", "30", "-V", "311"},
        .workDir = dir_ / "sub",
        .env = {},
    });
    // mosquitto_sub has subscribed once the broker counts its subscription.
    for (int i = 0; i < 100; ++i) {
        auto stats = other.Stats();
        if (stats.Ok() && stats->subscriptions == 1) break;
        std::this_thread::sleep_for(50ms);
    }

    const int port = testsupport::FreeTcpPort();
    auto ovra = start(std::nullopt, std::to_string(port));
    ASSERT_TRUE(ovra->WaitForOutput("exposed port", 10s));
    EXPECT_NE(ovra->Stdout().find(R"({"level":"error","message":"Failed to listen on port MQTT")"),
              std::string::npos);
    EXPECT_TRUE(sayHello(port));

    ASSERT_EQ(subscriber.Wait(30s), 0) << subscriber.Stderr();
    std::regex banner(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: ============MCU Console Log =====================\n$)");
    EXPECT_TRUE(std::regex_match(subscriber.Stdout(), banner)) << subscriber.Stdout();
    ovra->Signal(SIGINT);
    EXPECT_EQ(ovra->Wait(10s), 0);
}

}  // namespace
