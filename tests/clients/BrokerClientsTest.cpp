// The embedded broker against clients that misbehave at the TCP level (garbage, a connection
// that never sends CONNECT, a CONNECT or a packet trickled in and never finished) while a real
// subscriber (mosquitto_sub) is connected: each bad client is closed, the subscriber gets every
// message published before, during and after. A slow but honest client (a CONNECT sent a byte
// at a time within the bound) is served.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "Child.h"
#include "RawClient.h"
#include "mqtt/Broker.h"

namespace {
using namespace std::chrono_literals;
using mqtt::Bytes;
using mqtt::test::Child;
using mqtt::test::ClientConnect;
using mqtt::test::Msg;
using mqtt::test::RawClient;

// Short enough that the tests run quickly, long enough that a slow honest client on a loaded
// machine gets its CONNECT through a byte at a time (a few dozen bytes, 10 ms apart).
constexpr auto kConnectTimeout = 3000ms;
constexpr std::uint16_t kKeepAlive = 1;  // seconds; the broker allows 1.5 times that

enum class Behaviour {
    Garbage,          // random bytes at once
    Silent,           // TCP connect, then nothing: half-open before CONNECT
    TrickledConnect,  // a CONNECT cut short, its bytes trickled, never finished
    StalledPacket,    // connected with a keep-alive, then half a PUBLISH and silence
    SlowConnect,      // a whole CONNECT a byte at a time within the bound: served
};

struct BadClientCase {
    const char* name;
    Behaviour behaviour;
};

void PrintTo(const BadClientCase& c, std::ostream* os) { *os << c.name; }

class BrokerClientsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mqtt::BrokerOptions o;
        o.port = 0;
        o.connectTimeout = kConnectTimeout;
        o.log = [](std::string_view) {};
        broker_ = std::make_unique<mqtt::Broker>(o);
        ASSERT_TRUE(broker_->AddListener().Ok());
        ASSERT_TRUE(broker_->Serve().Ok());
    }

    std::string Port() const { return std::to_string(broker_->Port()); }

    ::testing::AssertionResult WaitFor(const std::function<bool(const mqtt::BrokerStats&)>& pred,
                                       const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto st = broker_->Stats();
            if (st.Ok() && pred(*st)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "timed out waiting for " << what;
    }

    bool Publish(const std::string& topic, const std::string& text) {
        RawClient pub(broker_->Port());
        if (!pub.Handshake(ClientConnect("pub-" + topic))) return false;
        mqtt::PacketIdOnly ack;
        return pub.Send(Msg(topic, text, 1, 1)) && pub.Expect(ack) &&
               ack.type == mqtt::PacketType::Puback;
    }

    std::unique_ptr<mqtt::Broker> broker_;
};

class BrokerClientsTest : public BrokerClientsFixture,
                          public ::testing::WithParamInterface<BadClientCase> {};

// Sends `bytes` one at a time, 10 ms apart, until done or the broker closed the connection.
// Returns how many went out.
std::size_t trickle(RawClient& c, const Bytes& bytes) {
    std::size_t sent = 0;
    for (std::uint8_t b : bytes) {
        if (!c.SendBytes(Bytes{b})) break;
        ++sent;
        std::this_thread::sleep_for(10ms);
    }
    return sent;
}

TEST_P(BrokerClientsTest, BadClientIsClosedAndTheSubscriberIsServed) {
    const BadClientCase& tc = GetParam();
    Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", Port(), "-V", "mqttv311", "-q", "1", "-v",
               "-C", "3", "-W", "60", "-t", "t/#"});
    ASSERT_TRUE(sub.Started());
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.subscriptions == 1; }, "the subscription"));
    ASSERT_TRUE(Publish("t/1", "before"));

    RawClient bad(broker_->Port());
    ASSERT_TRUE(bad.Connected());
    const Bytes connect = mqtt::Encode(ClientConnect("bad", true, kKeepAlive));
    switch (tc.behaviour) {
        case Behaviour::Garbage: {
            Bytes noise;
            for (int i = 0; i < 2000; ++i) noise.push_back(static_cast<std::uint8_t>(i * 131 + 7));
            noise[0] = 0x10;  // looks like a CONNECT at first
            bad.SendBytes(noise);
            break;
        }
        case Behaviour::Silent:
            break;
        case Behaviour::TrickledConnect:
            // All but the last byte, slowly: never a whole packet.
            trickle(bad, Bytes(connect.begin(), connect.end() - 1));
            break;
        case Behaviour::StalledPacket: {
            ASSERT_TRUE(bad.Handshake(ClientConnect("bad", true, kKeepAlive)));
            const Bytes publish = mqtt::Encode(Msg("t/bad", std::string(100, 'x')));
            ASSERT_TRUE(bad.SendBytes(Bytes(publish.begin(), publish.begin() + 20)));
            break;
        }
        case Behaviour::SlowConnect:
            ASSERT_EQ(trickle(bad, connect), connect.size());
            break;
    }

    // While the bad client is there, the subscriber is served.
    ASSERT_TRUE(Publish("t/2", "during"));

    if (tc.behaviour == Behaviour::SlowConnect) {
        mqtt::Connack ack;
        ASSERT_TRUE(bad.Expect(ack));
        EXPECT_EQ(ack.code, mqtt::ConnackCode::Accepted);
        ASSERT_TRUE(bad.Send(Msg("t/3", "slow")));
    } else {
        // The connect bound, or one and a half keep-alives, and then some for a loaded machine.
        EXPECT_TRUE(bad.ExpectClosed(kConnectTimeout + 10s));
        EXPECT_TRUE(WaitFor([](const auto& s) { return s.connections == 1; },
                            "only the subscriber's connection"));
        ASSERT_TRUE(Publish("t/3", "after"));
    }

    std::string out;
    EXPECT_EQ(sub.Finish(out, 30s), 0) << out;
    const std::string last = tc.behaviour == Behaviour::SlowConnect ? "t/3 slow\n" : "t/3 after\n";
    EXPECT_EQ(out, "t/1 before\nt/2 during\n" + last);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerClientsTest,
    ::testing::Values(BadClientCase{"Garbage", Behaviour::Garbage},
                      BadClientCase{"SilentAfterTcpConnect", Behaviour::Silent},
                      BadClientCase{"TrickledConnectNeverFinished", Behaviour::TrickledConnect},
                      BadClientCase{"StalledHalfPacketAfterConnect", Behaviour::StalledPacket},
                      BadClientCase{"SlowButWholeConnect", Behaviour::SlowConnect}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Many half-open connections at once (none sends CONNECT) do not keep the broker from
// serving, and all of them are closed by the connect bound.
TEST_F(BrokerClientsFixture, ManyHalfOpenConnectionsAreAllClosed) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawClient>(broker_->Port()));
    ASSERT_TRUE(WaitFor([](const auto& s) { return s.connections == 50; }, "50 connections"));
    ASSERT_TRUE(Publish("t/x", "served"));
    for (auto& c : idle) EXPECT_TRUE(c->ExpectClosed(kConnectTimeout + 10s));
    EXPECT_TRUE(WaitFor([](const auto& s) { return s.connections == 0; }, "no connection"));
}

}  // namespace
