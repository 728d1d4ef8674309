#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <asio.hpp>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpService.h"
#include "amp/AmpSettings.h"
#include "amp/api/grpc/Server.h"
#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "common/ConsoleCapture.h"
#include "common_testing/Eventually.h"
#include "nmtcp/TcpSesn.h"
#include "ovra.grpc.pb.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using google::protobuf::Empty;

using common_testing::Eventually;

std::unique_ptr<ampsim::Simulator> startSim(double logRate = 0) {
    ampsim::SimOptions options;
    options.LogRate = logRate;
    options.LinePause = 1ms;
    auto sim = ampsim::Simulator::Start(options, std::make_unique<ampsim::Device>());
    EXPECT_TRUE(sim.Ok());
    return std::move(sim).Value();
}

platform::PortInfo usbPort(const std::string& name) {
    platform::PortInfo p;
    p.Name = name;
    p.IsUSB = true;
    return p;
}

// A port list that the test can change between scans.
class TestPorts final : public platform::PortLister {
public:
    void Set(std::vector<std::string> names) {
        std::lock_guard lk(mu_);
        names_ = std::move(names);
    }
    platform::PortListing List() override {
        std::lock_guard lk(mu_);
        platform::PortListing l;
        for (const auto& n : names_) l.Ports.push_back(usbPort(n));
        return l;
    }

private:
    std::mutex mu_;
    std::vector<std::string> names_;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("link-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sim_ = startSim();
        ports_->Set({sim_->SlavePath()});

        amp::AmpSettings settings;
        settings.logFile = dir_ / "swdl.log";
        settings.console = &deviceLog_;
        settings.portLister = ports_;
        settings.dltListen = nmtcp::ListenOptions{.host = "127.0.0.1", .port = 0, .writeBound = 500ms};
        settings.deviceCheckTimeout = 300ms;
        settings.watchdogPeriod = 200ms;
        settings.watchdogRetry = 100ms;
        settings.dltErrorPause = 50ms;
        amp_ = std::make_unique<amp::AmpInterfaceTemplate>(std::move(settings));
        ASSERT_TRUE(amp_->LoadConfig().Ok());
        service_ = amp::NewAmpService(*amp_);
        greeter_ = amp::api::grpc::NewServer(*service_);
        ::grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(greeter_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        stub_ = newStub();
    }

    void TearDown() override {
        server_->Shutdown(std::chrono::system_clock::now() + 2s);
        amp_.reset();
        sim_.reset();
        fs::remove_all(dir_);
    }

    std::unique_ptr<ovra::Greeter::Stub> newStub() {
        return ovra::Greeter::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                            ::grpc::InsecureChannelCredentials()));
    }

    static std::unique_ptr<::grpc::ClientContext> ctx() {
        auto c = std::make_unique<::grpc::ClientContext>();
        c->set_deadline(std::chrono::system_clock::now() + 20s);
        return c;
    }

    ovra::SerialStatus open(ovra::Greeter::Stub& stub) {
        ovra::SerialStatus st;
        EXPECT_TRUE(stub.SerialOpen(ctx().get(), Empty(), &st).ok());
        return st;
    }
    ovra::SerialStatus open() { return open(*stub_); }

    ovra::SerialStatus close() {
        ovra::SerialStatus st;
        EXPECT_TRUE(stub_->SerialClose(ctx().get(), Empty(), &st).ok());
        return st;
    }

    std::string linkStatus(ovra::Greeter::Stub& stub) {
        ovra::SerialData req, res;
        req.set_data("\x03");
        EXPECT_TRUE(stub.SerialRead(ctx().get(), req, &res).ok());
        return res.data();
    }
    std::string linkStatus() { return linkStatus(*stub_); }

    std::string console() { return console_.Text(); }
    void clearConsole() { (void)console_.Take(); }

    common::ConsoleCapture console_;
    std::ostringstream deviceLog_;
    fs::path dir_;
    std::shared_ptr<TestPorts> ports_ = std::make_shared<TestPorts>();
    std::unique_ptr<ampsim::Simulator> sim_;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp_;
    std::unique_ptr<amp::Service> service_;
    std::unique_ptr<ovra::Greeter::Service> greeter_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
    std::unique_ptr<ovra::Greeter::Stub> stub_;
};

TEST_F(LinkTest, OpenFindsTheAmplifierAndCloseClosesTheLink) {
    EXPECT_EQ(linkStatus(), R"({"rc":1})");
    auto st = open();
    EXPECT_TRUE(st.status());
    EXPECT_EQ(st.error(), "");
    EXPECT_EQ(linkStatus(), R"({"rc":0})");

    ovra::SerialName name;
    ASSERT_TRUE(stub_->SerialGetName(ctx().get(), Empty(), &name).ok());
    EXPECT_EQ(name.name(), sim_->SlavePath());
    EXPECT_NE(console().find("version AMP01\r\n"), std::string::npos) << console();

    const auto requestsBefore = sim_->Events().size();
    EXPECT_TRUE(open().status()) << "a second open on an open link succeeds at once";
    EXPECT_EQ(sim_->Events().size(), requestsBefore) << "without touching the device";

    EXPECT_TRUE(close().status());
    EXPECT_EQ(linkStatus(), R"({"rc":1})");
    EXPECT_FALSE(amp_->TransportOpen());
}

TEST_F(LinkTest, TheCachedPortIsTriedFirst) {
    auto empty = startSim();
    empty->SetFaults(ampsim::Faults{.Silent = true});
    ports_->Set({empty->SlavePath(), sim_->SlavePath()});
    ASSERT_TRUE(open().status());
    ASSERT_TRUE(close().status());

    clearConsole();
    ASSERT_TRUE(open().status());
    const std::string out = console();
    const auto cached = out.find("set port:  " + sim_->SlavePath());
    ASSERT_NE(cached, std::string::npos) << out;
    EXPECT_EQ(out.find("set port:  " + empty->SlavePath()), std::string::npos)
        << "the cached port answered, so no other port is tried:\n" << out;
    EXPECT_NE(out.find("Get the Port list:[" + empty->SlavePath() + " " + sim_->SlavePath() + "]\n"),
              std::string::npos) << "the console shows the list as enumerated:\n" << out;
}

TEST_F(LinkTest, AWrongIdentityOrNoPortIsRefused) {
    sim_->SetFaults(ampsim::Faults{.WrongIdentity = true});
    auto st = open();
    EXPECT_FALSE(st.status());
    EXPECT_EQ(st.error(), "No find Device");
    EXPECT_FALSE(amp_->TransportOpen()) << "the transport is stopped after a refused device";
    EXPECT_NE(console().find("the DeviceCheck " + sim_->SlavePath() + " error No find Device\r\n"),
              std::string::npos) << console();

    ports_->Set({});
    st = open();
    EXPECT_FALSE(st.status());
    EXPECT_EQ(st.error(), "No find Device");
}

TEST_F(LinkTest, AnUnpluggedAmplifierIsDetectedAndTheLinkReopensLater) {
    ASSERT_TRUE(open().status());
    sim_->SetFaults(ampsim::Faults{.Silent = true});
    ASSERT_TRUE(Eventually([&] { return linkStatus() == R"({"rc":1})"; }, 15s, "the watchdog to close the link"));
    const std::string out = console();
    const auto e0 = out.find("Device check error times: 0\n");
    const auto e1 = out.find("Device check error times: 1\n");
    const auto e2 = out.find("Device check error times: 2\n");
    ASSERT_NE(e0, std::string::npos) << out;
    ASSERT_NE(e1, std::string::npos) << out;
    ASSERT_NE(e2, std::string::npos) << out;
    EXPECT_LT(e0, e1);
    EXPECT_LT(e1, e2);
    EXPECT_FALSE(amp_->TransportOpen());

    sim_->SetFaults(ampsim::Faults{});
    EXPECT_TRUE(open().status());
    EXPECT_EQ(linkStatus(), R"({"rc":0})");
}

TEST_F(LinkTest, DeviceLogReachesEveryTcpClientAcrossAReopen) {
    asio::io_context io;
    const auto relayPort = amp_->TcpSession()->Clients()->Port();
    auto connect = [&] {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), relayPort});
        return s;
    };
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(Eventually([&] { return amp_->TcpSession()->Clients()->ClientCount() == 2; }, 5s, "two clients"));

    auto readExactly = [](asio::ip::tcp::socket& s, std::size_t n) {
        std::string out(n, '\0');
        asio::read(s, asio::buffer(out));
        return out;
    };

    ASSERT_TRUE(open().status());
    ASSERT_TRUE(sim_->SendLog("first line\n").Ok());
    ASSERT_TRUE(sim_->SendLog("second line\n").Ok());
    const std::string want = "first line\nsecond line\n";
    EXPECT_EQ(readExactly(a, want.size()), want);
    EXPECT_EQ(readExactly(b, want.size()), want);

    ASSERT_TRUE(close().status());
    EXPECT_EQ(amp_->TcpSession()->Clients()->ClientCount(), 2u) << "closing the link keeps the clients";
    ASSERT_TRUE(open().status());
    ASSERT_TRUE(sim_->SendLog("after reopen\n").Ok());
    EXPECT_EQ(readExactly(a, 13), "after reopen\n");
    EXPECT_EQ(readExactly(b, 13), "after reopen\n");
}

TEST_F(LinkTest, SeveralClientsOpenCloseAndAskAtOnce) {
    std::atomic<int> answered{0};
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            auto stub = newStub();
            for (int i = 0; i < 6; ++i) {
                if (t == 0 && i % 2 == 0) open(*stub);
                if (t == 1 && i == 3) {
                    ovra::SerialStatus st;
                    (void)stub->SerialClose(ctx().get(), Empty(), &st);
                }
                auto status = linkStatus(*stub);
                if (status == R"({"rc":0})" || status == R"({"rc":1})") ++answered;
            }
        });
    clients.clear();
    EXPECT_EQ(answered.load(), 24);
    EXPECT_TRUE(open().status());
    EXPECT_EQ(linkStatus(), R"({"rc":0})");
}

}  // namespace
