// The ovra.Greeter API over a real gRPC connection on loopback, against the service's own
// facade and device link object with the link closed.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/ServiceFixture.h"

namespace {
using google::protobuf::Empty;

// The whole service with the link closed: the API's own answers, the bridge's and the closed
// link's.
using GreeterTest = testsupport::ServiceFixture;

TEST_F(GreeterTest, SayHelloAppendsTest) {
    // An empty name is no error: the suffix alone comes back.
    for (const auto& [name, want] : {std::pair{"abc", "abctest"}, std::pair{"", "test"}}) {
        ovra::HelloRequest req;
        req.set_name(name);
        ovra::HelloReply res;
        ASSERT_TRUE(Stub().SayHello(Ctx().get(), req, &res).ok());
        EXPECT_EQ(res.message(), want);
    }
}

TEST_F(GreeterTest, SerialReadAnswersTheBridgeRequests) {
    // The length is given because the reply begins with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(ReadBare(""), std::string("\x00\x02", 2));
    EXPECT_EQ(ReadBare("\x03"), R"({"rc":1})");
    // The command byte comes first and the JSON text follows it directly; the two literals are
    // joined into one string.
    EXPECT_EQ(ReadBare("\x09"
                       R"({"method":"version","type":"read","body":{}})"),
              R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})");
    EXPECT_EQ(ReadBare(R"({"module":"foo"})"), "");
}

TEST_F(GreeterTest, TypedSettersFailWhileTheSerialLinkIsClosed) {
    // Each setter gets an empty request, so the answer depends on the closed link and not on the
    // values sent. The calls are kept as functions because they differ only in the method they
    // name.
    std::vector<std::pair<const char*, std::function<::grpc::Status(ovra::AmpStatus*)>>> calls = {
        {"AmpGainSet", [&](ovra::AmpStatus* r) { return Stub().AmpGainSet(Ctx().get(), {}, r); }},
        {"AmpBiquadSet",
         [&](ovra::AmpStatus* r) { return Stub().AmpBiquadSet(Ctx().get(), {}, r); }},
        {"AmpBiquadsSet",
         [&](ovra::AmpStatus* r) { return Stub().AmpBiquadsSet(Ctx().get(), {}, r); }},
        {"AmpMixerSet", [&](ovra::AmpStatus* r) { return Stub().AmpMixerSet(Ctx().get(), {}, r); }},
        {"AmpLimitSet", [&](ovra::AmpStatus* r) { return Stub().AmpLimitSet(Ctx().get(), {}, r); }},
        {"AmpDelaySet", [&](ovra::AmpStatus* r) { return Stub().AmpDelaySet(Ctx().get(), {}, r); }},
        {"AmpFlashCmd", [&](ovra::AmpStatus* r) { return Stub().AmpFlashCmd(Ctx().get(), {}, r); }},
    };
    for (auto& [name, call] : calls) {
        ovra::AmpStatus res;
        auto status = call(&res);
        // The gRPC call itself succeeds; the failure is reported inside the reply, so a client
        // must look at both.
        ASSERT_TRUE(status.ok()) << name << ": " << status.error_message();
        EXPECT_EQ(res.status(), "fail") << name;
        EXPECT_EQ(res.error(), "Serial is Close") << name;
    }
}

TEST_F(GreeterTest, SerialNameAndWriteOnAClosedLink) {
    ovra::SerialName name;
    name.set_name("/dev/ttyUSB3");
    ovra::SerialStatus st;
    ASSERT_TRUE(Stub().SerialSetName(Ctx().get(), name, &st).ok());
    // The name can be set and read back with the link closed.
    EXPECT_TRUE(st.status());
    EXPECT_EQ(st.error(), "Okay");
    ovra::SerialName got;
    ASSERT_TRUE(Stub().SerialGetName(Ctx().get(), Empty(), &got).ok());
    EXPECT_EQ(got.name(), "/dev/ttyUSB3");

    ovra::SerialData data;
    data.set_data(std::string("\x05\x01", 2));
    ASSERT_TRUE(Stub().SerialWrite(Ctx().get(), data, &st).ok());
    EXPECT_TRUE(st.status()) << "a closed link does nothing and answers true";
    // Lower case here and "Okay" above: clients may compare these texts, so the two spellings are
    // both fixed by this test.
    EXPECT_EQ(st.error(), "okay");
}

TEST_F(GreeterTest, UnknownMethodIsUnimplemented) {
    // The generated stub has no such method, so the call is made by its path.
    const auto [status, reply] = CallByPath("/ovra.Greeter/NoSuchMethod", "");
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
}

TEST_F(GreeterTest, ConcurrentCallersAllGetTheirAnswers) {
    std::vector<std::jthread> callers;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (ReadBare("\x03") == R"({"rc":1})") ++good;
        });
    // Destroying a jthread joins it, so the count is final before it is read.
    callers.clear();
    EXPECT_EQ(good.load(), 100);
}

}  // namespace
