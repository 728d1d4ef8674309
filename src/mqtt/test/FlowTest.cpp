// The broker under load: floods reach every reading subscriber complete and in order, a
// client that stops reading is disconnected while the broker's memory stays bounded, and the
// caps on retained messages, kept sessions and queues of absent clients hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "mqtt/Broker.h"

namespace mqtt::test {
namespace {

/// Small bounds and a short grace time, so that the limits are reached quickly.
constexpr std::size_t kMaxUnsent = 64 * 1024;
constexpr std::size_t kMaxQueued = 100;
/// What one connection may hold beyond its bound: the broker stops at the packet that crossed
/// it, and one packet fans out to at most one frame per connection.
constexpr std::size_t kSlack = 16 * 1024;

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        BrokerOptions o;
        o.port = 0;
        o.maxUnsentBytes = kMaxUnsent;
        o.maxQueuedMessages = kMaxQueued;
        o.stalledClientTimeout = std::chrono::milliseconds(300);
        o.maxRetainedMessages = 2;
        o.maxKeptSessions = 1;
        o.log = [this](std::string_view line) {
            std::lock_guard lk(mu_);
            log_.emplace_back(line);
        };
        broker_ = std::make_unique<Broker>(o);
        ASSERT_TRUE(broker_->AddListener().Ok());
        ASSERT_TRUE(broker_->Serve().Ok());
    }

    std::unique_ptr<RawClient> Client(const std::string& id, bool clean = true,
                                      int receiveBuffer = 0) {
        auto c = std::make_unique<RawClient>(broker_->Port(), receiveBuffer);
        EXPECT_TRUE(c->Handshake(ClientConnect(id, clean)));
        return c;
    }

    bool Logged(const std::string& part) {
        std::lock_guard lk(mu_);
        for (const auto& l : log_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }

    /// Polls the broker until `pred` holds for its stats, for at most 30 s (sanitizer builds
    /// on a loaded machine are slow).
    template <class Pred>
    ::testing::AssertionResult WaitStats(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto st = broker_->Stats();
            if (!st.Ok()) return ::testing::AssertionFailure() << "no stats";
            if (pred(*st)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "condition not reached in 30 s";
    }

    std::mutex mu_;
    std::vector<std::string> log_;    // written by the broker thread
    std::unique_ptr<Broker> broker_;  // declared last: stopped before the log goes
};

// ---------------------------------------------------------------------------------------------
// Clients that stop reading

enum class Stalled { PingFlooder, Subscriber };

struct StallCase {
    const char* name;
    Stalled who;
};

class StallTest : public FlowTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, DisconnectedWithBoundedBacklog) {
    std::unique_ptr<RawClient> stalled;
    std::unique_ptr<RawClient> pub;
    if (GetParam().who == Stalled::PingFlooder) {
        // Answers pile up for a client that asks and never reads.
        stalled = Client("stalled", true, 4096);
        stalled->Flood(Encode(EmptyPacket{PacketType::Pingreq}), 64 << 20, 30s);
    } else {
        // A subscriber that stops reading holds its publisher back, until it is dropped.
        stalled = Client("stalled", true, 4096);
        ASSERT_TRUE(stalled->Subscribe(1, {{"load/#", 0}}));
        pub = Client("pub");
        const std::string body(1024, 'x');
        pub->Flood(Encode(Msg("load/x", body)), 16 << 20, 30s);
    }
    EXPECT_TRUE(
        WaitStats([&](const BrokerStats& st) { return st.connections == (pub ? 1U : 0U); }));
    EXPECT_TRUE(Logged("client \"stalled\"")) << "no console line for the dropped client";
    EXPECT_TRUE(Logged("stopped reading"));
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_LE(st->peakUnsentBytes, kMaxUnsent + kSlack);
    EXPECT_EQ(st->unsentBytes, 0U);
    if (pub) {
        // The publisher is served again once the stalled subscriber is gone.
        ASSERT_TRUE(pub->Send(EmptyPacket{PacketType::Pingreq}));
        EmptyPacket pong;
        EXPECT_TRUE(pub->Expect(pong));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StallTest,
                         ::testing::Values(StallCase{"PingFlooder", Stalled::PingFlooder},
                                           StallCase{"Subscriber", Stalled::Subscriber}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// Floods to subscribers that read

struct FloodCase {
    const char* name;
    std::uint8_t qos;
    int subscribers;
    std::size_t payload;
};

class FloodTest : public FlowTest, public ::testing::WithParamInterface<FloodCase> {};

constexpr std::uint32_t kFloodCount = 20'000;

/// Reads numbered messages until all arrived, one is missing or out of order, or nothing came
/// for 10 s. Acknowledges QoS 1.
struct Counter {
    std::uint32_t received = 0;
    std::string failure;

    void Run(RawClient& c) {
        while (received < kFloodCount) {
            Packet p;
            const auto got = c.Recv(p, 10s);
            if (got != RawClient::Got::Packet) {
                failure =
                    std::string("after ") + std::to_string(received) + ": " + RawClient::Name(got);
                return;
            }
            auto* m = std::get_if<Publish>(&p);
            if (!m || m->payload.size() < 4) {
                failure = "not a numbered PUBLISH";
                return;
            }
            std::uint32_t n = 0;
            std::memcpy(&n, m->payload.data(), 4);
            if (n != received) {
                failure = "expected " + std::to_string(received) + ", got " + std::to_string(n);
                return;
            }
            ++received;
            if (m->qos == 1 && !c.Send(PacketIdOnly{PacketType::Puback, m->packetId})) {
                failure = "PUBACK not sent";
                return;
            }
        }
    }
};

TEST_P(FloodTest, EveryMessageArrivesInOrder) {
    const auto& tc = GetParam();
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < tc.subscribers; ++i) {
        subs.push_back(Client("sub" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->Subscribe(1, {{"flood/#", tc.qos}}));
    }
    std::vector<Counter> counters(subs.size());
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < subs.size(); ++i)
        readers.emplace_back([&, i] { counters[i].Run(*subs[i]); });

    auto pub = Client("pub");
    std::atomic<std::uint32_t> acked{0};
    std::jthread ackReader;
    if (tc.qos == 1) {
        ackReader = std::jthread([&] {
            while (acked < kFloodCount) {
                Packet p;
                if (pub->Recv(p, 10s) != RawClient::Got::Packet) return;
                if (std::holds_alternative<PacketIdOnly>(p)) ++acked;
            }
        });
    }
    Bytes payload(tc.payload, 0);
    std::uint16_t id = 0;
    for (std::uint32_t n = 0; n < kFloodCount; ++n) {
        std::memcpy(payload.data(), &n, 4);
        if (++id == 0) id = 1;
        const Publish p{"flood/x", payload, tc.qos,
                        false,     false,   tc.qos > 0 ? id : std::uint16_t{0}};
        ASSERT_TRUE(
            pub->SendBytes(EncodePublish(p.topic, p.payload, p.qos, false, false, p.packetId)))
            << "publisher stalled at " << n;
    }
    readers.clear();  // joins
    if (ackReader.joinable()) ackReader.join();
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_EQ(counters[i].received, kFloodCount)
            << "subscriber " << i << ": " << counters[i].failure;
    }
    if (tc.qos == 1) {
        EXPECT_EQ(acked.load(), kFloodCount);
    }
    EXPECT_FALSE(Logged("stopped reading"));
}

INSTANTIATE_TEST_SUITE_P(Table, FloodTest,
                         ::testing::Values(FloodCase{"Qos0OneSubscriber", 0, 1, 1024},
                                           FloodCase{"Qos0TenSubscribers", 0, 10, 1024},
                                           FloodCase{"Qos1OneSubscriber", 1, 1, 64},
                                           FloodCase{"Qos1TenSubscribers", 1, 10, 64}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// Caps

TEST_F(FlowTest, RetainedMessagesBeyondTheCapAreDeliveredButNotKept) {
    auto live = Client("live");
    ASSERT_TRUE(live->Subscribe(1, {{"r/#", 0}}));
    auto pub = Client("pub");
    for (const char* t : {"r/a", "r/b", "r/c"}) ASSERT_TRUE(pub->Send(Msg(t, t, 0, 0, true)));
    for (const char* t : {"r/a", "r/b", "r/c"}) ASSERT_TRUE(live->ExpectPublish(t, t));
    // Replacing a kept topic is still allowed at the cap.
    ASSERT_TRUE(pub->Send(Msg("r/a", "a2", 0, 0, true)));
    ASSERT_TRUE(live->ExpectPublish("r/a", "a2"));

    auto later = Client("later");
    ASSERT_TRUE(later->Subscribe(1, {{"r/#", 0}}));
    ASSERT_TRUE(later->ExpectPublish("r/a", "a2"));
    ASSERT_TRUE(later->ExpectPublish("r/b", "r/b"));
    ASSERT_TRUE(pub->Send(Msg("r/end", "end")));
    EXPECT_TRUE(later->ExpectPublish("r/end", "end"));  // nothing of r/c
    EXPECT_TRUE(Logged("retained message to r/c not kept"));
}

TEST_F(FlowTest, OldestKeptSessionGoesBeyondTheCap) {
    for (const char* id : {"first", "second"}) {
        auto c = Client(id, false);
        ASSERT_TRUE(c->Subscribe(1, {{"s/#", 1}}));
        ASSERT_TRUE(c->Send(EmptyPacket{PacketType::Disconnect}));
        ASSERT_TRUE(c->ExpectClosed());
    }
    ASSERT_TRUE(WaitStats([](const BrokerStats& st) { return st.sessions == 1U; }));
    EXPECT_TRUE(Logged("session of client \"first\" discarded"));
    for (const auto& [id, present] : {std::pair{"second", true}, std::pair{"first", false}}) {
        RawClient c(broker_->Port());
        bool got = !present;
        ASSERT_TRUE(c.Handshake(ClientConnect(id, false), &got));
        EXPECT_EQ(got, present) << id;
    }
}

TEST_F(FlowTest, QueueOfAbsentClientIsCapped) {
    {
        auto c = Client("away", false);
        ASSERT_TRUE(c->Subscribe(1, {{"q/#", 1}}));
        ASSERT_TRUE(c->Send(EmptyPacket{PacketType::Disconnect}));
        ASSERT_TRUE(c->ExpectClosed());
    }
    auto pub = Client("pub");
    for (std::uint16_t i = 1; i <= kMaxQueued + 5; ++i) {
        ASSERT_TRUE(pub->Send(Msg("q/x", std::to_string(i), 1, i)));
        PacketIdOnly ack;
        ASSERT_TRUE(pub->Expect(ack));
    }
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(st->queuedMessages, kMaxQueued);
    EXPECT_TRUE(Logged("queue of absent client \"away\" is full"));

    // The first ones are kept, in order.
    RawClient back(broker_->Port());
    ASSERT_TRUE(back.Handshake(ClientConnect("away", false)));
    for (std::size_t i = 1; i <= kMaxQueued; ++i) {
        Publish got;
        ASSERT_TRUE(back.ExpectPublish("q/x", std::to_string(i), &got));
        ASSERT_TRUE(back.Send(PacketIdOnly{PacketType::Puback, got.packetId}));
    }
}

}  // namespace
}  // namespace mqtt::test
