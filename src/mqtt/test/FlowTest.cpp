// The broker under load: floods reach every reading subscriber complete and in order, a
// client that stops reading is disconnected while the broker's memory stays bounded, a slow
// QoS 0 subscriber loses its excess without holding anybody back, and the caps on retained
// messages, kept sessions and queues of absent clients hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "mqtt/Broker.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define FLOW_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define FLOW_TEST_SANITIZED 1
#endif
#endif
#if defined(FLOW_TEST_SANITIZED)
// From the sanitizers' <sanitizer/allocator_interface.h>, which GCC does not install.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mqtt::test {
namespace {

/// Small bounds and a short grace time, so that the limits are reached quickly.
constexpr std::size_t kMaxUnsent = 64 * 1024;
constexpr std::size_t kMaxQueued = 100;
/// Packets of the floods are at most this large: a client that lags may take one packet of the
/// largest size on top of its bound.
constexpr std::size_t kMaxPacket = 4 * 1024;
/// What one connection may hold beyond its bound: one packet of the largest size, and the
/// broker stops at the packet that crossed it.
constexpr std::size_t kSlack = 16 * 1024;

/// How long a flood of requests may go on: it ends when the broker closes the client, which
/// happens once the unread replies have filled their bound. A sanitizer build on a loaded machine
/// answers the requests slowly enough that the bound fills only after tens of seconds, so the
/// flood must not stop first (the close would then never come).
constexpr auto kFloodUntilClosed = std::chrono::seconds(150);

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        BrokerOptions o;
        o.port = 0;
        o.maxUnsentBytes = kMaxUnsent;
        o.maxPacketSize = kMaxPacket;
        o.maxQueuedMessages = kMaxQueued;
        o.stalledClientTimeout = std::chrono::milliseconds(300);
        o.violationFlushTimeout = std::chrono::milliseconds(300);
        o.maxRetainedMessages = 2;
        o.maxKeptSessions = 1;
        o.log = [this](std::string_view line) {
            std::lock_guard lk(mu_);
            log_.emplace_back(line);
        };
        Tune(o);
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

    /// Changes the fixture's options before the broker starts.
    virtual void Tune(BrokerOptions&) {}

    bool Logged(const std::string& part) { return !LinesWith(part).empty(); }

    std::vector<std::string> LinesWith(const std::string& part) {
        std::lock_guard lk(mu_);
        std::vector<std::string> lines;
        for (const auto& l : log_) {
            if (l.find(part) != std::string::npos) lines.push_back(l);
        }
        return lines;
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
    std::uint8_t qos;  // of the subscription and the messages (Subscriber)
};

/// `count` publishes of 1 KiB to load/x, identifiers 1, 2, ... so that QoS 2 ones are all new.
Bytes PublishRun(std::uint8_t qos, std::uint16_t count) {
    const std::string body(1024, 'x');
    Bytes run;
    for (std::uint16_t id = 1; id <= count; ++id) {
        const auto f = Encode(Msg("load/x", body, qos, qos > 0 ? id : std::uint16_t{0}));
        run.insert(run.end(), f.begin(), f.end());
    }
    return run;
}

class StallTest : public FlowTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, DisconnectedWithBoundedBacklog) {
    std::unique_ptr<RawClient> stalled;
    std::unique_ptr<RawClient> pub;
    if (GetParam().who == Stalled::PingFlooder) {
        // Answers pile up for a client that asks and never reads.
        stalled = Client("stalled", true, 4096);
        stalled->Flood(Encode(EmptyPacket{PacketType::Pingreq}), 64 << 20, kFloodUntilClosed);
    } else {
        // A QoS 1/2 subscriber that stops reading holds its publisher back (its messages must
        // not be lost), until it is dropped.
        stalled = Client("stalled", true, 4096);
        ASSERT_TRUE(stalled->Subscribe(1, {{"load/#", GetParam().qos}}));
        pub = Client("pub");
        // Its acknowledgements, which it does not read meanwhile, stay far below its bound.
        pub->Flood(PublishRun(GetParam().qos, 1000), 4 << 20, 30s);
    }
    EXPECT_TRUE(
        WaitStats([&](const BrokerStats& st) { return st.connections == (pub ? 1U : 0U); }));
    EXPECT_TRUE(Logged("client \"stalled\"")) << "no console line for the dropped client";
    EXPECT_TRUE(Logged("stopped reading"));
    if (pub) {
        // The publisher is served again once the stalled subscriber is gone: its
        // acknowledgements come first, then the answer to a PINGREQ sent now.
        ASSERT_TRUE(pub->Send(EmptyPacket{PacketType::Pingreq}));
        for (;;) {
            Packet p;
            const auto got = pub->Recv(p);
            ASSERT_EQ(got, RawClient::Got::Packet) << RawClient::Name(got);
            if (std::holds_alternative<EmptyPacket>(p)) break;
            ASSERT_TRUE(std::holds_alternative<PacketIdOnly>(p)) << "index " << p.index();
        }
    }
    EXPECT_TRUE(WaitStats([](const BrokerStats& st) { return st.unsentBytes == 0U; }));
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_LE(st->peakUnsentBytes, kMaxUnsent + kSlack);
}

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, StallTest,
                         ::testing::Values(StallCase{"PingFlooder", Stalled::PingFlooder, 0},
                                           StallCase{"Qos1Subscriber", Stalled::Subscriber, 1},
                                           StallCase{"Qos2Subscriber", Stalled::Subscriber, 2}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(FlowTest, ViolationClosesAClientThatNeverTakesItsLastPackets) {
    // The replies queued before a violation are flushed first, but only for a short time: a
    // client that does not read is closed all the same.
    auto deaf = Client("deaf", true, 4096);
    ASSERT_TRUE(deaf->Subscribe(1, {{"load/#", 0}}));
    auto pub = Client("pub");
    pub->Flood(PublishRun(0, 64), 4 << 20, 30s);
    ASSERT_TRUE(WaitStats([](const BrokerStats& st) { return st.droppedMessages > 0; }))
        << "the backlog of the deaf client never filled";
    ASSERT_TRUE(deaf->SendBytes(Bytes{0xF0, 0x00}));
    EXPECT_TRUE(WaitStats([](const BrokerStats& st) { return st.connections == 1U; }));
    EXPECT_TRUE(Logged("malformed fixed header (peer did not take its last packets)"));
}

// ---------------------------------------------------------------------------------------------
// Heap taken by a client that asks and never reads

/// Bytes the process has taken from its allocator and not given back; -1 where unknown.
long long HeapInUse() {
#if defined(FLOW_TEST_SANITIZED)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const auto mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);
#else
    return -1;
#endif
}

/// The broker's default bound, where a reply that costs far more than its bytes showed most.
class ReplyMemoryTest : public FlowTest {
protected:
    void Tune(BrokerOptions& o) override { o.maxUnsentBytes = BrokerOptions{}.maxUnsentBytes; }
};

TEST_F(ReplyMemoryTest, NeverReadingPingerTakesLittleAndGivesItBack) {
    if (HeapInUse() < 0) GTEST_SKIP() << "no allocator statistics on this platform";
    auto pinger = Client("pinger", true, 4096);
    const long long before = HeapInUse();
    std::atomic<long long> peak{before};
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const long long now = HeapInUse();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(2ms);
        }
    });
    pinger->Flood(Encode(EmptyPacket{PacketType::Pingreq}), 64 << 20, kFloodUntilClosed);
    ASSERT_TRUE(WaitStats([](const BrokerStats& st) { return st.connections == 0U; }));
    sampler.request_stop();
    sampler.join();
    const long long after = HeapInUse();
    // A few MB at most for the bound of 1 MiB; the replies once took about 72 MB.
    constexpr long long kMiB = 1024 * 1024;
    EXPECT_LT(peak.load() - before, 4 * kMiB) << "peak " << peak.load() << ", before " << before;
    EXPECT_LT(after - before, kMiB / 4) << "after the close " << after << ", before " << before;
    EXPECT_TRUE(Logged("client \"pinger\"") && Logged("stopped reading"));
}

// ---------------------------------------------------------------------------------------------
// Floods to subscribers that read

struct FloodCase {
    const char* name;
    std::uint8_t qos;
    int subscribers;
    std::size_t payload;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodTest : public FlowTest, public ::testing::WithParamInterface<FloodCase> {
protected:
    // A reader thread that the loaded machine does not schedule for a moment has not stopped
    // reading, nor fallen behind for good.
    void Tune(BrokerOptions& o) override {
        o.stalledClientTimeout = 10s;
        o.maxPublisherHold = 10s;
    }
};

constexpr std::uint32_t kFloodCount = 20'000;

/// Reads numbered messages until the QoS 1 message on "mark" that follows them, one is out of
/// order, or nothing came for 10 s. With `lossless` every number must come; otherwise numbers
/// may be missing (QoS 0 messages dropped for a subscriber that lags) but never repeat or go
/// back. Acknowledges QoS 1.
struct Counter {
    bool lossless = true;
    std::uint32_t received = 0;
    bool marked = false;
    std::string failure;

    void Run(RawClient& c) {
        std::int64_t last = -1;
        for (;;) {
            Packet p;
            const auto got = c.Recv(p, 10s);
            if (got != RawClient::Got::Packet) {
                failure =
                    std::string("after ") + std::to_string(received) + ": " + RawClient::Name(got);
                return;
            }
            auto* m = std::get_if<Publish>(&p);
            if (!m) {
                failure = "not a PUBLISH";
                return;
            }
            if (m->qos == 1 && !c.Send(PacketIdOnly{PacketType::Puback, m->packetId})) {
                failure = "PUBACK not sent";
                return;
            }
            if (m->topic == "mark") {
                marked = true;
                return;
            }
            if (m->payload.size() < 4) {
                failure = "not a numbered PUBLISH";
                return;
            }
            std::uint32_t n = 0;
            std::memcpy(&n, m->payload.data(), 4);
            if (lossless ? n != received : std::int64_t{n} <= last) {
                failure = "after " + std::to_string(last) + " got " + std::to_string(n);
                return;
            }
            last = n;
            ++received;
        }
    }
};

/// Sent after a flood: a QoS 1 message is never dropped, so it arrives after what was kept.
Publish Mark() { return Msg("mark", "end", 1, 1); }

// Every message arrives in order at readers that keep reading, QoS 0 ones too: the publisher
// is held back while a reader is behind.
TEST_P(FloodTest, EveryMessageArrivesInOrder) {
    const auto& tc = GetParam();
    std::vector<std::unique_ptr<RawClient>> subs;
    for (int i = 0; i < tc.subscribers; ++i) {
        subs.push_back(Client("sub" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->Subscribe(1, {{"flood/#", tc.qos}, {"mark", 1}}));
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
    ASSERT_TRUE(pub->Send(Mark()));
    readers.clear();  // joins
    if (ackReader.joinable()) ackReader.join();
    std::size_t missing = 0;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        EXPECT_TRUE(counters[i].marked) << "subscriber " << i << ": " << counters[i].failure;
        missing += kFloodCount - counters[i].received;
    }
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(missing, 0U);
    EXPECT_EQ(st->droppedMessages, 0U);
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
// A slow QoS 0 subscriber beside a fast one: the slow one loses what does not fit under its
// bound (counted and reported), nobody waits for it, and it stays connected.

struct DropCase {
    const char* name;
    std::uint8_t subQos;  // of the slow subscriber; QoS 0 delivery all the same
    std::uint8_t pubQos;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class SlowQos0Test : public FlowTest, public ::testing::WithParamInterface<DropCase> {
protected:
    // Nobody is dropped for being slow here: a broker that waited for the slow subscriber
    // would hold the publisher and the fast subscriber for the whole flood.
    void Tune(BrokerOptions& o) override { o.stalledClientTimeout = 60s; }
};

constexpr std::uint32_t kDropFlood = 5000;

TEST_P(SlowQos0Test, SlowSubscriberLosesTheExcessOthersGetEverything) {
    const auto& tc = GetParam();
    auto slow = Client("slow", true, 4096);
    ASSERT_TRUE(slow->Subscribe(1, {{"load/#", tc.subQos}, {"mark", 1}}));
    auto fast = Client("fast");
    ASSERT_TRUE(fast->Subscribe(1, {{"load/#", 0}, {"mark", 1}}));
    Counter counter;
    counter.lossless = false;
    std::jthread reader([&] { counter.Run(*fast); });

    auto pub = Client("pub");
    std::atomic<std::uint32_t> acked{0};
    std::jthread ackReader;
    if (tc.pubQos == 1) {
        ackReader = std::jthread([&] {
            while (acked < kDropFlood) {
                Packet p;
                if (pub->Recv(p, 10s) != RawClient::Got::Packet) return;
                if (std::holds_alternative<PacketIdOnly>(p)) ++acked;
            }
        });
    }
    Bytes payload(1024, 0);
    std::uint16_t id = 0;
    for (std::uint32_t n = 0; n < kDropFlood; ++n) {
        std::memcpy(payload.data(), &n, 4);
        if (++id == 0) id = 1;
        ASSERT_TRUE(pub->SendBytes(EncodePublish("load/x", payload, tc.pubQos, false, false,
                                                 tc.pubQos > 0 ? id : std::uint16_t{0})))
            << "publisher stalled at " << n;
    }
    ASSERT_TRUE(pub->Send(Mark()));
    reader.join();
    if (ackReader.joinable()) ackReader.join();
    EXPECT_TRUE(counter.marked) << "fast subscriber: " << counter.failure;
    if (tc.pubQos == 1) {
        EXPECT_EQ(acked.load(), kDropFlood);
    }

    // The slow one reads now: what was kept arrives in order, then the marker shows that it is
    // still served.
    std::uint32_t kept = 0;
    std::int64_t last = -1;
    for (;;) {
        Packet p;
        const auto got = slow->Recv(p, 10s);
        ASSERT_EQ(got, RawClient::Got::Packet) << RawClient::Name(got) << " after " << kept;
        const auto* m = std::get_if<Publish>(&p);
        ASSERT_NE(m, nullptr);
        if (m->topic == "mark") break;
        ASSERT_GE(m->payload.size(), 4U);
        std::uint32_t n = 0;
        std::memcpy(&n, m->payload.data(), 4);
        EXPECT_GT(std::int64_t{n}, last) << "out of order";
        last = n;
        ++kept;
    }
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(st->connections, 3U);
    // Every message reached each subscriber or was counted as dropped for it. The fast one
    // loses nothing unless its reader is starved of the processor for a while (the benchmark
    // measures that); the slow one loses most.
    const std::size_t droppedForSlow = kDropFlood - kept;
    EXPECT_EQ(droppedForSlow + (kDropFlood - counter.received), st->droppedMessages);
    ASSERT_GT(droppedForSlow, 0U);
    const auto lines = LinesWith("client \"slow\"");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("reads too slowly: QoS 0 message to load/x dropped (1 dropped "
                                 "for it so far)"),
              std::string::npos)
        << lines.front();
    // One line on the first drop and one on every 1000th.
    EXPECT_EQ(lines.size(), (droppedForSlow - 1) / 1000 + 1);
    EXPECT_FALSE(Logged("stopped reading"));
}

INSTANTIATE_TEST_SUITE_P(Table, SlowQos0Test,
                         ::testing::Values(DropCase{"Qos0", 0, 0},
                                           DropCase{"Qos1SubscriptionQos0Message", 1, 0},
                                           DropCase{"Qos1MessageQos0Subscription", 0, 1}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// Caps

struct RetainedCapCase {
    const char* name;
    std::size_t maxMessages;
    std::size_t maxBytes;
    std::size_t payload;  // of each message; r/a and r/b fill the cap, r/c is beyond it
    const char* line;     // the console's reason
};

void PrintTo(const RetainedCapCase& c, std::ostream* os) { *os << c.name; }

class RetainedCapTest : public FlowTest, public ::testing::WithParamInterface<RetainedCapCase> {
protected:
    void Tune(BrokerOptions& o) override {
        o.maxRetainedMessages = GetParam().maxMessages;
        o.maxRetainedBytes = GetParam().maxBytes;
    }
};

TEST_P(RetainedCapTest, RetainedMessagesBeyondTheCapAreDeliveredButNotKept) {
    const auto& tc = GetParam();
    auto text = [&](const std::string& t) { return t + std::string(tc.payload - t.size(), '.'); };
    auto live = Client("live");
    ASSERT_TRUE(live->Subscribe(1, {{"r/#", 0}}));
    auto pub = Client("pub");
    for (const char* t : {"r/a", "r/b", "r/c"}) ASSERT_TRUE(pub->Send(Msg(t, text(t), 0, 0, true)));
    for (const char* t : {"r/a", "r/b", "r/c"}) ASSERT_TRUE(live->ExpectPublish(t, text(t)));
    // Replacing a kept topic by one of the same size is still allowed at the cap.
    ASSERT_TRUE(pub->Send(Msg("r/a", text("a2"), 0, 0, true)));
    ASSERT_TRUE(live->ExpectPublish("r/a", text("a2")));

    auto later = Client("later");
    ASSERT_TRUE(later->Subscribe(1, {{"r/#", 0}}));
    ASSERT_TRUE(later->ExpectPublish("r/a", text("a2")));
    ASSERT_TRUE(later->ExpectPublish("r/b", text("r/b")));
    ASSERT_TRUE(pub->Send(Msg("r/end", "end")));
    EXPECT_TRUE(later->ExpectPublish("r/end", "end"));  // nothing of r/c
    EXPECT_TRUE(Logged(std::string("retained message to r/c not kept: ") + tc.line));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetainedCapTest,
    ::testing::Values(RetainedCapCase{"Count", 2, 1 << 20, 8,
                                      "2 retained messages are kept at most"},
                      // Topic and payload count: 2 x 3 KiB fit, a third does not.
                      RetainedCapCase{"Bytes", 100, 7 * 1024, 3 * 1024,
                                      "7168 bytes of retained messages are kept at most"}),
    [](const auto& tc) { return std::string(tc.param.name); });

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

// ---------------------------------------------------------------------------------------------
// Memory budgets of sessions

/// Reads and throws away what the broker sends until the connection ends: a client that takes
/// its messages but never acknowledges them.
struct Drain {
    explicit Drain(RawClient& c)
        : thread([&c] {
              for (;;) {
                  Packet p;
                  const auto got = c.Recv(p, 30s);
                  if (got == RawClient::Got::Closed || got == RawClient::Got::Timeout) return;
              }
          }) {}
    std::jthread thread;
};

TEST_F(FlowTest, ClientPublishingToItselfWithoutAcknowledgingStaysWithinItsQueueBound) {
    // Persistent session, QoS 1 to its own subscription, no PUBACK ever: its queue fills, and
    // then it is read no more, until it is closed for it. What it leaves behind is cut to what
    // an absent client may keep.
    auto self = Client("self", false);
    ASSERT_TRUE(self->Subscribe(1, {{"t", 1}}));
    Drain drain(*self);
    std::atomic<std::size_t> peak{0};
    std::atomic<bool> done{false};
    std::jthread sampler([&] {
        while (!done) {
            if (auto st = broker_->Stats(); st.Ok()) {
                peak = std::max(peak.load(), st->queuedMessages);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    Bytes run;
    const std::string body(2048, 'x');
    for (std::uint16_t id = 1; id <= 64; ++id) {
        const auto f = Encode(Msg("t", body, 1, id));
        run.insert(run.end(), f.begin(), f.end());
    }
    self->Flood(run, 16 << 20, 30s);  // 8000 messages unless the broker stops taking them
    EXPECT_TRUE(WaitStats([](const BrokerStats& st) { return st.connections == 0U; }));
    done = true;
    sampler.join();
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    // One message per publisher may pass the bound before it is held back.
    EXPECT_LE(peak.load(), kMaxQueued + 1);
    EXPECT_LE(st->queuedMessages, kMaxQueued);
    EXPECT_EQ(st->sessions, 1U);
    EXPECT_TRUE(Logged("client \"self\"") && Logged("stopped reading"));
}

/// A small budget for the queues of absent clients.
class AbsentBudgetTest : public FlowTest {
protected:
    static constexpr std::size_t kBudget = 40 * 1024;
    void Tune(BrokerOptions& o) override {
        o.maxAbsentQueueBytes = kBudget;
        o.maxKeptSessions = 10;
    }

    /// A persistent session subscribed to `filter` at QoS 1 whose client left.
    void Away(const std::string& id, const std::string& filter) {
        auto c = Client(id, false);
        ASSERT_TRUE(c->Subscribe(1, {{filter, 1}}));
        ASSERT_TRUE(c->Send(EmptyPacket{PacketType::Disconnect}));
        ASSERT_TRUE(c->ExpectClosed());
    }

    /// QoS 1 messages of `size` bytes of payload to `topic`, each acknowledged.
    void PublishQos1(RawClient& pub, const std::string& topic, int count, std::size_t size) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(pub.Send(Msg(topic, std::string(size, 'x'), 1, 1)));
            PacketIdOnly ack;
            ASSERT_TRUE(pub.Expect(ack));
        }
    }

    /// Reconnects `id` and counts the messages waiting for it (acknowledging each).
    std::size_t Waiting(const std::string& id) {
        RawClient back(broker_->Port());
        EXPECT_TRUE(back.Handshake(ClientConnect(id, false)));
        std::size_t n = 0;
        for (;;) {
            Packet p;
            if (back.Recv(p, 500ms) != RawClient::Got::Packet) return n;
            auto* m = std::get_if<Publish>(&p);
            if (!m) return n;
            ++n;
            EXPECT_TRUE(back.Send(PacketIdOnly{PacketType::Puback, m->packetId}));
        }
    }
};

TEST_F(AbsentBudgetTest, MessagesForAbsentClientsBeyondTheBudgetAreDropped) {
    Away("a", "a/#");
    Away("b", "b/#");
    auto pub = Client("pub");
    PublishQos1(*pub, "a/x", 30, 1000);  // 30 KiB for "a"
    PublishQos1(*pub, "b/x", 20, 1000);  // only 10 fit
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_LE(st->absentBytes, kBudget);
    EXPECT_TRUE(
        Logged("queues of absent clients are full (40960 bytes): message to b/x for "
               "client \"b\" dropped"));
    EXPECT_EQ(Waiting("a"), 30U);
    EXPECT_GT(Waiting("b"), 0U);
}

TEST_F(AbsentBudgetTest, LeavingClientsQueueIsCutToTheRoomLeft) {
    Away("a", "a/#");
    auto pub = Client("pub");
    PublishQos1(*pub, "a/x", 30, 1000);  // 30 KiB of the 40 for "a"
    {
        // "b" is connected and takes nothing: 64 small messages fill its window, 30 of 1000
        // bytes wait behind them; then it leaves.
        auto b = Client("b", false, 4096);
        ASSERT_TRUE(b->Subscribe(1, {{"b/#", 1}}));
        PublishQos1(*pub, "b/x", 64, 1);
        PublishQos1(*pub, "b/x", 30, 1000);
        b->CloseSocket();
    }
    ASSERT_TRUE(WaitStats([](const BrokerStats& st) { return st.connections == 1U; }));
    auto st = broker_->Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_LE(st->absentBytes, kBudget);
    const auto lines = LinesWith("client \"b\" left: ");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("queued messages dropped"), std::string::npos) << lines[0];
    const auto waiting = Waiting("b");  // the window again, then what was kept of the queue
    EXPECT_GE(waiting, 64U);
    EXPECT_LT(waiting, 64U + 30U);
    EXPECT_EQ(Waiting("a"), 30U);
}

// ---------------------------------------------------------------------------------------------
// An idle subscriber with the broker's own bounds: what it is sent at once is not dropped.

struct IdleCase {
    const char* name;
    int retained;         // messages retained on r/0, r/1, ... before it subscribes
    std::size_t payload;  // of each; 0: one live message of the largest accepted size instead
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleSubscriberTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleSubscriberTest, GetsEverything) {
    const auto& tc = GetParam();
    BrokerOptions o;
    o.port = 0;
    o.log = [](std::string_view) {};
    Broker broker(o);
    ASSERT_TRUE(broker.AddListener().Ok());
    ASSERT_TRUE(broker.Serve().Ok());
    RawClient pub(broker.Port());
    ASSERT_TRUE(pub.Handshake(ClientConnect("pub")));
    for (int i = 0; i < tc.retained; ++i) {
        ASSERT_TRUE(
            pub.Send(Msg("r/" + std::to_string(i),
                         std::string(tc.payload, static_cast<char>('a' + i % 26)), 0, 0, true)));
    }
    // The broker has taken what was sent so far once a PINGREQ after it is answered.
    auto taken = [&pub] {
        EmptyPacket pong;
        return pub.Send(EmptyPacket{PacketType::Pingreq}) && pub.Expect(pong);
    };
    ASSERT_TRUE(taken());
    // It reads nothing while everything is sent to it: a small receive buffer.
    RawClient sub(broker.Port(), 4096);
    ASSERT_TRUE(sub.Handshake(ClientConnect("sub")));
    ASSERT_TRUE(sub.Subscribe(1, {{"r/#", 0}}));
    // The largest PUBLISH the broker takes: remaining length at its limit.
    const std::string topic = "r/big";
    const std::size_t largest = o.maxPacketSize - 2 - topic.size();
    if (tc.payload == 0) {
        ASSERT_TRUE(pub.Send(Msg(topic, std::string(largest, 'z'))));
    }
    ASSERT_TRUE(taken());
    std::this_thread::sleep_for(200ms);  // not a bound: lets the broker try to drop, as before
    for (int i = 0; i < tc.retained; ++i) {
        Publish got;
        ASSERT_TRUE(sub.Expect(got)) << "retained message " << i;
        EXPECT_EQ(got.payload.size(), tc.payload);
        EXPECT_TRUE(got.retain);
    }
    if (tc.payload == 0) {
        Publish got;
        ASSERT_TRUE(sub.Expect(got));
        EXPECT_EQ(got.payload.size(), largest);
    }
    auto st = broker.Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(st->droppedMessages, 0U);
}

INSTANTIATE_TEST_SUITE_P(Table, IdleSubscriberTest,
                         ::testing::Values(IdleCase{"TwentyRetainedOf100kB", 20, 100'000},
                                           IdleCase{"TenThousandRetained", 10'000, 64},
                                           IdleCase{"LargestMessage", 0, 0}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace mqtt::test
