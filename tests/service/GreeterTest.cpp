// The ovra.Greeter API over a real gRPC connection on loopback, against the service's own
// facade and device link object (no amplifier attached).
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpService.h"
#include "amp/AmpSettings.h"
#include "amp/api/grpc/Server.h"
#include "ovra.grpc.pb.h"

namespace {
namespace fs = std::filesystem;
using google::protobuf::Empty;

class GreeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("greeter-test-" + std::to_string(::getpid()));
        amp::AmpSettings settings;
        settings.logFile = dir_ / "swdl.log";
        settings.console = &console_;
        settings.dltListen.port = 0;
        amp_ = std::make_unique<amp::AmpInterfaceTemplate>(settings);
        ASSERT_TRUE(amp_->LoadConfig().Ok());
        service_ = amp::NewAmpService(*amp_);
        greeter_ = amp::api::grpc::NewServer(*service_);

        ::grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(greeter_.get());
        server_ = builder.BuildAndStart();
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(port_, 0);
        channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                         ::grpc::InsecureChannelCredentials());
        stub_ = ovra::Greeter::NewStub(channel_);
    }
    void TearDown() override {
        server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        fs::remove_all(dir_);
    }

    std::unique_ptr<::grpc::ClientContext> ctx() {
        auto c = std::make_unique<::grpc::ClientContext>();
        c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        return c;
    }

    std::string serialRead(const std::string& data) {
        ovra::SerialData req, res;
        req.set_data(data);
        auto status = stub_->SerialRead(ctx().get(), req, &res);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return res.data();
    }

    fs::path dir_;
    std::ostringstream console_;
    std::unique_ptr<amp::AmpInterfaceTemplate> amp_;
    std::unique_ptr<amp::Service> service_;
    std::unique_ptr<ovra::Greeter::Service> greeter_;
    std::unique_ptr<::grpc::Server> server_;
    int port_ = 0;
    std::shared_ptr<::grpc::Channel> channel_;
    std::unique_ptr<ovra::Greeter::Stub> stub_;
};

TEST_F(GreeterTest, SayHelloAppendsTest) {
    for (const auto& [name, want] : {std::pair{"abc", "abctest"}, std::pair{"", "test"}}) {
        ovra::HelloRequest req;
        req.set_name(name);
        ovra::HelloReply res;
        ASSERT_TRUE(stub_->SayHello(ctx().get(), req, &res).ok());
        EXPECT_EQ(res.message(), want);
    }
}

TEST_F(GreeterTest, SerialReadAnswersTheBridgeRequests) {
    EXPECT_EQ(serialRead(""), std::string("\x00\x02", 2));
    EXPECT_EQ(serialRead("\x03"), R"({"rc":1})");
    EXPECT_EQ(serialRead("\x09" R"({"method":"version","type":"read","body":{}})"),
              R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})");
    EXPECT_EQ(serialRead(R"({"module":"foo"})"), "");
}

TEST_F(GreeterTest, TypedSettersFailWhileTheSerialLinkIsClosed) {
    std::vector<std::pair<const char*, std::function<::grpc::Status(ovra::AmpStatus*)>>> calls = {
        {"AmpGainSet", [&](ovra::AmpStatus* r) { return stub_->AmpGainSet(ctx().get(), {}, r); }},
        {"AmpBiquadSet", [&](ovra::AmpStatus* r) { return stub_->AmpBiquadSet(ctx().get(), {}, r); }},
        {"AmpBiquadsSet", [&](ovra::AmpStatus* r) { return stub_->AmpBiquadsSet(ctx().get(), {}, r); }},
        {"AmpMixerSet", [&](ovra::AmpStatus* r) { return stub_->AmpMixerSet(ctx().get(), {}, r); }},
        {"AmpLimitSet", [&](ovra::AmpStatus* r) { return stub_->AmpLimitSet(ctx().get(), {}, r); }},
        {"AmpDelaySet", [&](ovra::AmpStatus* r) { return stub_->AmpDelaySet(ctx().get(), {}, r); }},
        {"AmpFlashCmd", [&](ovra::AmpStatus* r) { return stub_->AmpFlashCmd(ctx().get(), {}, r); }},
    };
    for (auto& [name, call] : calls) {
        ovra::AmpStatus res;
        auto status = call(&res);
        ASSERT_TRUE(status.ok()) << name << ": " << status.error_message();
        EXPECT_EQ(res.status(), "fail") << name;
        EXPECT_EQ(res.error(), "Serial is Close") << name;
    }
}

TEST_F(GreeterTest, SerialNameAndWriteOnAClosedLink) {
    ovra::SerialName name;
    name.set_name("/dev/ttyUSB3");
    ovra::SerialStatus st;
    ASSERT_TRUE(stub_->SerialSetName(ctx().get(), name, &st).ok());
    EXPECT_TRUE(st.status());
    EXPECT_EQ(st.error(), "Okay");
    ovra::SerialName got;
    ASSERT_TRUE(stub_->SerialGetName(ctx().get(), Empty(), &got).ok());
    EXPECT_EQ(got.name(), "/dev/ttyUSB3");

    ovra::SerialData data;
    data.set_data(std::string("\x05\x01", 2));
    ASSERT_TRUE(stub_->SerialWrite(ctx().get(), data, &st).ok());
    EXPECT_TRUE(st.status()) << "a closed link does nothing and answers true";
    EXPECT_EQ(st.error(), "okay");
}

TEST_F(GreeterTest, UnknownMethodIsUnimplemented) {
    ::grpc::GenericStub generic(channel_);
    ::grpc::CompletionQueue cq;
    ::grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ::grpc::ByteBuffer request, response;
    ::grpc::Status status;
    auto call = generic.PrepareUnaryCall(&context, "/ovra.Greeter/NoSuchMethod", request, &cq);
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
}

TEST_F(GreeterTest, ConcurrentCallersAllGetTheirAnswers) {
    std::vector<std::jthread> callers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (serialRead("\x03") == R"({"rc":1})") ++good;
        });
    callers.clear();
    EXPECT_EQ(good.load(), 100);
}

}  // namespace
