// The broker against raw socket clients: return codes, protocol violations, QoS flows,
// retained messages, wills, keep-alive, sessions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RawClient.h"
#include "mqtt/Broker.h"

namespace mqtt::test {
namespace {

// Runs a real broker inside the test process on a port of its own and drives it over TCP,
// comparing the decoded replies with the expected packets. Each test builds a fresh broker, so
// sessions, retained messages and client identifiers never carry over from one test or table row
// to the next. Behaviour that varies by input is a table of cases feeding one test body; flows
// with several steps are tests of their own. To show that something was not delivered, a test
// usually sends a marker message afterwards and expects the marker as the next delivery.
// Subscribers are therefore set up before the publisher or the offending client acts.
class BrokerFixture {
public:
    // The two results are stored rather than asserted because gtest's fatal assertions cannot be
    // used in a constructor. Up() reports them later, and a test has to check it before it
    // connects.
    BrokerFixture() {
        BrokerOptions o;
        // Port 0 lets the system pick a free port, so tests can run beside each other or beside a
        // broker on 1883. The number is known only once AddListener has succeeded, which is why
        // Port() asks the broker and not the options.
        o.port = 0;
        broker_ = std::make_unique<Broker>(o);
        listen_ = broker_->AddListener();
        serve_ = broker_->Serve();
    }
    std::uint16_t Port() const { return broker_->Port(); }
    Broker& Get() { return *broker_; }
    bool Up() const { return listen_.Ok() && serve_.Ok(); }

private:
    std::unique_ptr<Broker> broker_;
    common::Status listen_;
    common::Status serve_;
};

class BrokerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so tests on this fixture need no
    // check of their own. The parameterized fixtures that hold a BrokerFixture directly have no
    // such SetUp and assert Up() themselves.
    void SetUp() override { ASSERT_TRUE(broker_.Up()); }
    // Returns a client whose CONNECT has already been answered. The check is EXPECT and not ASSERT
    // because a fatal assertion needs a function returning void; after a failed handshake the test
    // therefore runs on and fails again at a later step. The default keep-alive of 60 seconds
    // keeps clients that stay silent during a test from expiring.
    std::unique_ptr<RawClient> Client(const std::string& id, bool clean = true,
                                      std::uint16_t keepAlive = 60) {
        auto c = std::make_unique<RawClient>(broker_.Port());
        EXPECT_TRUE(c->Handshake(ClientConnect(id, clean, keepAlive)));
        return c;
    }
    // Clients are locals of the test body and so are destroyed before this member: the broker
    // outlives every connection made to it.
    BrokerFixture broker_;
};

// ---------------------------------------------------------------------------------------------
// CONNECT return codes

struct ConnackCase {
    // Used as the suffix of the generated test name, so it must be unique within the table and
    // consist of characters gtest allows there (letters, digits, underscore).
    const char* name;
    Connect connect;
    ConnackCode code;
};

class ConnackTest : public ::testing::TestWithParam<ConnackCase> {
protected:
    BrokerFixture broker_;
};

// Builds a CONNECT with a level byte of the caller's choice. Level(3, false) gives the name "MQTT"
// with level 3, a pair that belongs to neither supported version and must be refused just like
// level 5.
Connect Level(std::uint8_t level, bool mqisdp) {
    Connect c = ClientConnect("x");
    c.version = ProtocolVersion::Unsupported;
    c.protocolLevel = level;
    // The encoder writes "MQTT" for any level other than 3.1's; "MQIsdp" needs V31.
    if (mqisdp) c.version = ProtocolVersion::V31;
    return c;
}

TEST_P(ConnackTest, ReturnCode) {
    const auto& tc = GetParam();
    ASSERT_TRUE(broker_.Up());
    RawClient c(broker_.Port());
    ASSERT_TRUE(c.Send(tc.connect));
    Connack ack;
    ASSERT_TRUE(c.Expect(ack));
    EXPECT_EQ(ack.code, tc.code);
    // The broker is new for every row, so no earlier session can exist, whatever the clean session
    // flag says.
    EXPECT_FALSE(ack.sessionPresent);
    // The return code alone does not show what became of the connection. An accepted client must
    // still get a PINGRESP, and a refused one must see the broker close the socket after the
    // CONNACK.
    if (tc.code == ConnackCode::Accepted) {
        ASSERT_TRUE(c.Send(EmptyPacket{PacketType::Pingreq}));
        EmptyPacket pong;
        ASSERT_TRUE(c.Expect(pong));
        EXPECT_EQ(pong.type, PacketType::Pingresp);
    } else {
        EXPECT_TRUE(c.ExpectClosed());
    }
}

// The rows sit on both sides of each limit. On 3.1 an identifier of 23 characters passes, while 24
// or none is rejected; on 3.1.1 even 100 characters pass. An empty identifier on 3.1.1 is accepted
// only with a clean session, since a persistent one could never be found again without a name.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnackTest,
    ::testing::Values(
        ConnackCase{"V311", ClientConnect("c1"), ConnackCode::Accepted},
        ConnackCase{"V31", ClientConnect("c1", true, 60, ProtocolVersion::V31),
                    ConnackCode::Accepted},
        ConnackCase{"V311EmptyIdClean", ClientConnect(""), ConnackCode::Accepted},
        ConnackCase{"V311EmptyIdPersistent", ClientConnect("", false),
                    ConnackCode::IdentifierRejected},
        ConnackCase{"V311LongId", ClientConnect(std::string(100, 'i')), ConnackCode::Accepted},
        ConnackCase{"V31EmptyId", ClientConnect("", true, 60, ProtocolVersion::V31),
                    ConnackCode::IdentifierRejected},
        ConnackCase{"V31Id23", ClientConnect(std::string(23, 'i'), true, 60, ProtocolVersion::V31),
                    ConnackCode::Accepted},
        ConnackCase{"V31Id24", ClientConnect(std::string(24, 'i'), true, 60, ProtocolVersion::V31),
                    ConnackCode::IdentifierRejected},
        ConnackCase{"MqttLevel5", Level(5, false), ConnackCode::UnacceptableProtocolVersion},
        ConnackCase{"MqttLevel3", Level(3, false), ConnackCode::UnacceptableProtocolVersion}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// Malformed packets and protocol violations: the offender is dropped (its will goes out if it
// had connected), everybody else keeps working.

struct ViolationCase {
    const char* name;
    // When false, the bytes are the first thing the broker sees on the socket, so there is neither
    // a session nor a will, and the test skips the will check.
    bool connectFirst;  // with a will on "will/<name>"
    Bytes bytes;
};

class ViolationTest : public ::testing::TestWithParam<ViolationCase> {
protected:
    BrokerFixture broker_;
};

TEST_P(ViolationTest, OffenderDroppedOthersServed) {
    const auto& tc = GetParam();
    ASSERT_TRUE(broker_.Up());
    RawClient healthy(broker_.Port());
    ASSERT_TRUE(healthy.Handshake(ClientConnect("healthy")));
    // Subscribed before the offender connects, so its will cannot go out unseen. The single filter
    // "will/#" covers the will topic of every row.
    ASSERT_TRUE(healthy.Subscribe(1, {{"will/#", 0}, {"ok", 0}}));

    RawClient bad(broker_.Port());
    const std::string willTopic = std::string("will/") + tc.name;
    if (tc.connectFirst) {
        Connect c = ClientConnect("offender");
        c.will = Will{willTopic, {'g', 'o', 'n', 'e'}, 0, false};
        ASSERT_TRUE(bad.Handshake(c));
    }
    // Rows without a handshake have not yet shown that the TCP connection came up. Without this
    // check a failed connect could pass for the broker closing it.
    ASSERT_TRUE(bad.Connected());
    bad.SendBytes(tc.bytes);  // may fail once the broker has closed
    EXPECT_TRUE(bad.ExpectClosed());

    if (tc.connectFirst) {
        EXPECT_TRUE(healthy.ExpectPublish(willTopic, "gone"));
    }
    // The healthy client publishes to itself, which tests reading, routing and writing on one
    // surviving connection. In the PublishBeforeConnect row it also shows that the offender's
    // message "x" on the same topic "ok" was not routed, as that would have arrived first.
    ASSERT_TRUE(healthy.Send(Msg("ok", "still served")));
    EXPECT_TRUE(healthy.ExpectPublish("ok", "still served"));
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A literal passed here ends at its first zero byte, because it becomes a std::string from a char
// pointer. Rows that contain zero bytes are written as Bytes lists instead.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first byte holds the type in its high nibble and the flags in its low one: 0x36 is PUBLISH
// with QoS bits 11, that is 3, and 0x80 is SUBSCRIBE with flags 0000 instead of 0010.
// TruncatedSubscribe announces a filter of 5 bytes, but its body of 4 ends there. HttpRequest
// reads as type 4 (0x47) with 69 bytes to come (0x45), of which only 25 arrive, so its close
// cannot wait for a whole packet.
INSTANTIATE_TEST_SUITE_P(
    Table, ViolationTest,
    ::testing::Values(
        ViolationCase{"HttpRequest", false, Text("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
        ViolationCase{"JunkBytes", false, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13}},
        ViolationCase{"PublishBeforeConnect", false, Encode(Msg("ok", "x"))},
        ViolationCase{"JunkAfterConnect", true, Text("\x01\x02garbage\xF0\xF1")},
        ViolationCase{"SecondConnect", true, Encode(ClientConnect("offender"))},
        ViolationCase{"PublishQos3", true, Bytes{0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}},
        ViolationCase{"PublishWildcardTopic", true, Bytes{0x30, 0x05, 0x00, 0x03, 'a', '/', '#'}},
        ViolationCase{"SubscribeBadFlags", true,
                      Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}},
        ViolationCase{"FiveLengthBytes", true, Bytes{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        // announces 2 MiB: dropped as soon as the length is read, before any body arrives
        ViolationCase{"OverSizeLimit", true, Bytes{0x30, 0x80, 0x80, 0x80, 0x01}},
        ViolationCase{"ConnackFromClient", true, Bytes{0x20, 0x02, 0x00, 0x00}},
        ViolationCase{"PingreqWithBody", true, Bytes{0xC0, 0x01, 0x00}},
        ViolationCase{"TruncatedSubscribe", true, Bytes{0x82, 0x04, 0x00, 0x01, 0x00, 0x05}},
        // a valid packet followed in the same segment by junk: the packet is served, then drop
        ViolationCase{"PingThenJunk", true, Concat(Bytes{0xC0, 0x00}, Bytes{0x00, 0x00})}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// A violation in the same segment as valid packets: the replies to the valid ones, queued
// before the violation was seen, still reach the client before the connection closes.

struct QueuedRepliesCase {
    const char* name;
    Bytes afterConnect;  // sent with the CONNECT in one write
    // The complete list in the order of arrival; the test allows nothing after the last entry
    // except the close.
    std::vector<PacketType> replies;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing row would be printed as a dump of the object's raw bytes.
void PrintTo(const QueuedRepliesCase& c, std::ostream* os) { *os << c.name; }

class QueuedRepliesTest : public ::testing::TestWithParam<QueuedRepliesCase> {
protected:
    BrokerFixture broker_;
};

// PacketIdOnly and EmptyPacket each stand for several packet types and carry their own, while for
// the others the variant alternative decides. Subscribe and Unsubscribe fall through to Connect,
// which no row expects as a reply, so such a packet still shows up as a mismatch.
PacketType TypeOf(const Packet& p) {
    if (std::holds_alternative<Connack>(p)) return PacketType::Connack;
    if (const auto* a = std::get_if<PacketIdOnly>(&p)) return a->type;
    if (const auto* e = std::get_if<EmptyPacket>(&p)) return e->type;
    if (std::holds_alternative<Suback>(p)) return PacketType::Suback;
    if (std::holds_alternative<Publish>(p)) return PacketType::Publish;
    return PacketType::Connect;
}

TEST_P(QueuedRepliesTest, WrittenBeforeTheClose) {
    const auto& tc = GetParam();
    ASSERT_TRUE(broker_.Up());
    RawClient c(broker_.Port());
    ASSERT_TRUE(c.Connected());
    // CONNECT and the bytes that follow go out in one write, so the violation can already be in
    // the broker's receive buffer while the CONNACK is still waiting to be written.
    Bytes segment = Encode(ClientConnect("offender"));
    segment.insert(segment.end(), tc.afterConnect.begin(), tc.afterConnect.end());
    ASSERT_TRUE(c.SendBytes(segment));
    for (std::size_t i = 0; i < tc.replies.size(); ++i) {
        Packet p;
        const auto got = c.Recv(p);
        ASSERT_EQ(got, RawClient::Got::Packet) << "reply " << i << ": " << RawClient::Name(got);
        EXPECT_EQ(TypeOf(p), tc.replies[i]) << "reply " << i;
        // The rows that publish use packet identifier 7, so any acknowledgement must carry it
        // back. CONNACK and PINGRESP have no identifier and skip this check.
        if (const auto* a = std::get_if<PacketIdOnly>(&p)) {
            EXPECT_EQ(a->packetId, 7) << "reply " << i;
        }
    }
    Packet extra;
    // Closed is required explicitly: a further packet or a connection left open would each give a
    // different result and fail.
    EXPECT_EQ(c.Recv(extra), RawClient::Got::Closed) << "nothing more, then the close";
}

// 0xF0 is type 15, which PacketType does not define, and 0xB0 is UNSUBACK, which only a broker
// sends. In the SecondConnect row one CONNACK is expected for two CONNECTs, since the second is
// the violation and gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Table, QueuedRepliesTest,
    ::testing::Values(
        QueuedRepliesCase{
            "SecondConnect", Encode(ClientConnect("offender")), {PacketType::Connack}},
        QueuedRepliesCase{"SubscribeFlags0000",
                          Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00},
                          {PacketType::Connack}},
        QueuedRepliesCase{"PacketType15", Bytes{0xF0, 0x00}, {PacketType::Connack}},
        QueuedRepliesCase{"Qos1PublishThenType15",
                          Concat(Encode(Msg("t", "x", 1, 7)), Bytes{0xF0, 0x00}),
                          {PacketType::Connack, PacketType::Puback}},
        QueuedRepliesCase{"Qos2PublishThenUnsuback",
                          Concat(Encode(Msg("t", "x", 2, 7)), Bytes{0xB0, 0x02, 0x00, 0x07}),
                          {PacketType::Connack, PacketType::Pubrec}},
        QueuedRepliesCase{"PingThenSecondConnect",
                          Concat(Bytes{0xC0, 0x00}, Encode(ClientConnect("offender"))),
                          {PacketType::Connack, PacketType::Pingresp}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------
// QoS

TEST_F(BrokerTest, PublisherAcknowledgementsPerQos) {
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("q/1", "one", 1, 11)));
    PacketIdOnly ack;
    ASSERT_TRUE(pub->Expect(ack));
    // The outer parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside them would otherwise split the macro's arguments.
    EXPECT_EQ(ack, (PacketIdOnly{PacketType::Puback, 11}));

    ASSERT_TRUE(pub->Send(Msg("q/2", "two", 2, 12)));
    ASSERT_TRUE(pub->Expect(ack));
    EXPECT_EQ(ack, (PacketIdOnly{PacketType::Pubrec, 12}));
    ASSERT_TRUE(pub->Send(PacketIdOnly{PacketType::Pubrel, 12}));
    ASSERT_TRUE(pub->Expect(ack));
    EXPECT_EQ(ack, (PacketIdOnly{PacketType::Pubcomp, 12}));
}

TEST_F(BrokerTest, Qos2ResentBeforePubrelIsDeliveredOnce) {
    auto sub = Client("sub");
    ASSERT_TRUE(sub->Subscribe(1, {{"q/#", 0}}));
    auto pub = Client("pub");
    PacketIdOnly ack;
    Publish p = Msg("q/x", "once", 2, 7);
    ASSERT_TRUE(pub->Send(p));
    ASSERT_TRUE(pub->Expect(ack));
    p.dup = true;  // the publisher did not see PUBREC and sends again
    // Identifier 7 stays in use until PUBREL, so the broker has to recognise this as the same
    // message: it answers with PUBREC again but does not route it a second time. The later marker
    // comes from the same publisher, so a second copy would reach the subscriber ahead of it.
    ASSERT_TRUE(pub->Send(p));
    ASSERT_TRUE(pub->Expect(ack));
    EXPECT_EQ(ack, (PacketIdOnly{PacketType::Pubrec, 7}));
    ASSERT_TRUE(pub->Send(PacketIdOnly{PacketType::Pubrel, 7}));
    ASSERT_TRUE(pub->Expect(ack));
    ASSERT_TRUE(pub->Send(Msg("q/marker", "end")));

    EXPECT_TRUE(sub->ExpectPublish("q/x", "once"));
    EXPECT_TRUE(sub->ExpectPublish("q/marker", "end"));  // no second copy in between
}

struct QosCase {
    std::uint8_t publish;
    std::uint8_t subscribe;
};

// BrokerTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class DeliveryQosTest : public BrokerTest, public ::testing::WithParamInterface<QosCase> {};

// Delivered at the lower of the two, with the acknowledgement flow of that QoS.
TEST_P(DeliveryQosTest, GrantedQos) {
    const auto [pq, sq] = GetParam();
    auto sub = Client("sub");
    ASSERT_TRUE(sub->Subscribe(3, {{"d/+", sq}}));
    auto pub = Client("pub");
    // A QoS 0 PUBLISH has no packet identifier, hence 0. For QoS 2 the test sends no PUBREL, so it
    // passes only if the broker routes the message on PUBLISH rather than on its release.
    ASSERT_TRUE(pub->Send(Msg("d/x", "m", pq, pq > 0 ? 1 : 0)));

    Publish got;
    ASSERT_TRUE(sub->ExpectPublish("d/x", "m", &got));
    // For example, published at 2 and subscribed at 1 gives 1, while published at 0 and subscribed
    // at 2 stays 0: a subscription can lower the QoS but never raise it.
    const auto want = std::min(pq, sq);
    EXPECT_EQ(got.qos, want);
    EXPECT_FALSE(got.retain);
    EXPECT_FALSE(got.dup);
    if (want == 0) {
        EXPECT_EQ(got.packetId, 0);
        return;
    }
    EXPECT_NE(got.packetId, 0);
    PacketIdOnly ack;
    // Here the subscriber plays the receiving side. QoS 1 ends with its PUBACK; QoS 2 takes
    // PUBREC, the broker's PUBREL and then PUBCOMP, all under the identifier the broker chose for
    // this delivery.
    if (want == 1) {
        ASSERT_TRUE(sub->Send(PacketIdOnly{PacketType::Puback, got.packetId}));
    } else {
        ASSERT_TRUE(sub->Send(PacketIdOnly{PacketType::Pubrec, got.packetId}));
        ASSERT_TRUE(sub->Expect(ack));
        EXPECT_EQ(ack, (PacketIdOnly{PacketType::Pubrel, got.packetId}));
        ASSERT_TRUE(sub->Send(PacketIdOnly{PacketType::Pubcomp, got.packetId}));
    }
    // The flow is complete: the connection carries on normally.
    ASSERT_TRUE(pub->Send(Msg("d/y", "next")));
    EXPECT_TRUE(sub->ExpectPublish("d/y", "next"));
}

INSTANTIATE_TEST_SUITE_P(All, DeliveryQosTest,
                         ::testing::Values(QosCase{0, 0}, QosCase{0, 1}, QosCase{0, 2},
                                           QosCase{1, 0}, QosCase{1, 1}, QosCase{1, 2},
                                           QosCase{2, 0}, QosCase{2, 1}, QosCase{2, 2}));

// All three filters match "a/b" and grant 0, 1 and 0. The highest grant is 1, so the message
// published at 2 goes out once at min(2, 1) = 1. Further copies would arrive before the "a/c"
// marker.
TEST_F(BrokerTest, OverlappingFiltersGiveOneCopyAtHighestQos) {
    auto sub = Client("sub");
    ASSERT_TRUE(sub->Subscribe(1, {{"a/#", 0}, {"a/+", 1}, {"a/b", 0}}));
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("a/b", "x", 2, 5)));
    Publish got;
    ASSERT_TRUE(sub->ExpectPublish("a/b", "x", &got));
    EXPECT_EQ(got.qos, 1);
    ASSERT_TRUE(sub->Send(PacketIdOnly{PacketType::Puback, got.packetId}));
    ASSERT_TRUE(pub->Send(Msg("a/c", "marker")));
    EXPECT_TRUE(sub->ExpectPublish("a/c", "marker"));
}

TEST_F(BrokerTest, SubackRefusesBadFilterOnly) {
    auto sub = Client("sub");
    // The SUBACK must hold one code per filter in the order of the request. "bad/#/x" fails
    // because '#' is not the last level, and "a+" because the wildcard shares its level with other
    // text. The valid filters around them are still granted, at 2 and 1.
    ASSERT_TRUE(sub->Send(Subscribe{4, {{"ok/+", 2}, {"bad/#/x", 1}, {"a+", 0}, {"#", 1}}}));
    Suback ack;
    ASSERT_TRUE(sub->Expect(ack));
    EXPECT_EQ(ack, (Suback{4, {2, kSubackFailure, kSubackFailure, 1}}));
}

TEST_F(BrokerTest, UnsubscribeStopsDelivery) {
    auto sub = Client("sub");
    ASSERT_TRUE(sub->Subscribe(1, {{"u/1", 0}, {"u/2", 0}}));
    // UNSUBACK carries only the packet identifier, so a filter that was never subscribed makes no
    // difference to the reply. "u/1" is published before "u/2" below, so a subscription left
    // behind would deliver "dropped" first.
    ASSERT_TRUE(sub->Send(Unsubscribe{2, {"u/1", "never/subscribed"}}));
    PacketIdOnly ack;
    ASSERT_TRUE(sub->Expect(ack));
    EXPECT_EQ(ack, (PacketIdOnly{PacketType::Unsuback, 2}));
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("u/1", "dropped")));
    ASSERT_TRUE(pub->Send(Msg("u/2", "kept")));
    EXPECT_TRUE(sub->ExpectPublish("u/2", "kept"));
}

TEST_F(BrokerTest, WildcardAtFirstLevelSkipsDollarTopics) {
    auto all = Client("all");
    ASSERT_TRUE(all->Subscribe(1, {{"#", 0}}));
    auto sys = Client("sys");
    ASSERT_TRUE(sys->Subscribe(1, {{"$SYS/#", 0}}));
    auto pub = Client("pub");
    // Sent before "plain", so a "#" that wrongly matched a topic starting with '$' would hand it
    // to `all` first. `sys` names the '$' level literally and does receive it.
    ASSERT_TRUE(pub->Send(Msg("$SYS/load", "1")));
    ASSERT_TRUE(pub->Send(Msg("plain", "2")));
    EXPECT_TRUE(sys->ExpectPublish("$SYS/load", "1"));
    EXPECT_TRUE(all->ExpectPublish("plain", "2"));
}

TEST_F(BrokerTest, SeveralSubscribersEachGetACopy) {
    std::vector<std::unique_ptr<RawClient>> subs;
    const char* filters[] = {"s/#", "s/+/t", "+/x/t", "s/x/t"};
    for (int i = 0; i < 4; ++i) {
        // The identifiers must differ, because a second connection under the same one would take
        // over the first and close it.
        subs.push_back(Client("sub" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->Subscribe(1, {{filters[i], 0}}));
    }
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("s/x/t", "fan-out")));
    for (auto& s : subs) EXPECT_TRUE(s->ExpectPublish("s/x/t", "fan-out"));
}

TEST_F(BrokerTest, LargePayloadBelowLimitArrivesWhole) {
    auto sub = Client("sub");
    ASSERT_TRUE(sub->Subscribe(1, {{"big", 1}}));
    auto pub = Client("pub");
    // One million bytes plus topic and header fields stay below the default maxPacketSize of
    // 1,048,576.
    std::string payload(1000 * 1000, 'z');
    // Every 997th byte is changed so that a lost, repeated or shifted chunk alters the text. Since
    // 997 % 26 is 9, the marks run 'a', 'j', 's', 'b' and so on, and neighbouring ones differ.
    for (std::size_t i = 0; i < payload.size(); i += 997)
        payload[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pub->Send(Msg("big", payload, 1, 1)));
    EXPECT_TRUE(sub->ExpectPublish("big", payload));
}

// ---------------------------------------------------------------------------------------------
// Retained messages

TEST_F(BrokerTest, RetainedMessagesReachLaterSubscribers) {
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("r/a", "A", 0, 0, true)));
    ASSERT_TRUE(pub->Send(Msg("r/b", "B", 1, 1, true)));
    PacketIdOnly ack;
    ASSERT_TRUE(pub->Expect(ack));  // PUBACK: both are stored by now

    auto first = Client("first");
    // Subscribed at 2, above both stored messages, so each arrives at the QoS it was published
    // with: min(0, 2) = 0 for "r/a" and min(1, 2) = 1 for "r/b". The expectations below also rely
    // on "r/a" coming first.
    ASSERT_TRUE(first->Subscribe(1, {{"r/+", 2}}));
    Publish got;
    ASSERT_TRUE(first->ExpectPublish("r/a", "A", &got));
    EXPECT_TRUE(got.retain);
    EXPECT_EQ(got.qos, 0);
    ASSERT_TRUE(first->ExpectPublish("r/b", "B", &got));
    EXPECT_TRUE(got.retain);
    EXPECT_EQ(got.qos, 1);
    ASSERT_TRUE(first->Send(PacketIdOnly{PacketType::Puback, got.packetId}));

    // A live message to an existing subscription goes out without the flag; an empty
    // retained message clears the topic.
    ASSERT_TRUE(pub->Send(Msg("r/a", "A2", 0, 0, true)));
    ASSERT_TRUE(first->ExpectPublish("r/a", "A2", &got));
    EXPECT_FALSE(got.retain);
    // Sent at QoS 1 so that the PUBACK shows the topic was cleared before `second` subscribes; a
    // QoS 0 message would give no sign of that.
    ASSERT_TRUE(pub->Send(Msg("r/b", "", 1, 2, true)));
    ASSERT_TRUE(pub->Expect(ack));

    auto second = Client("second");
    ASSERT_TRUE(second->Subscribe(1, {{"r/#", 0}}));
    ASSERT_TRUE(second->ExpectPublish("r/a", "A2", &got));
    EXPECT_TRUE(got.retain);
    ASSERT_TRUE(pub->Send(Msg("r/marker", "end")));
    EXPECT_TRUE(second->ExpectPublish("r/marker", "end"));  // nothing left of r/b
}

// ---------------------------------------------------------------------------------------------
// Wills

struct WillCase {
    const char* name;
    bool disconnect;  // DISCONNECT before closing the socket
    bool retain;
};

class WillTest : public BrokerTest, public ::testing::WithParamInterface<WillCase> {};

// The watcher shows whether the will goes out live and the late subscriber whether it was stored.
// Only VanishedRetained expects both. In DisconnectedRetained the will must be neither delivered
// nor kept, although its retain flag is set.
TEST_P(WillTest, PublishedOnlyWhenClientVanishes) {
    const auto& tc = GetParam();
    auto watcher = Client("watcher");
    ASSERT_TRUE(watcher->Subscribe(1, {{"dev/+/state", 1}}));
    {
        RawClient dev(broker_.Port());
        Connect c = ClientConnect("dev1");
        c.will = Will{"dev/1/state", Text("offline"), 1, tc.retain};
        ASSERT_TRUE(dev.Handshake(c));
        if (tc.disconnect) {
            ASSERT_TRUE(dev.Send(EmptyPacket{PacketType::Disconnect}));
        }
        dev.CloseSocket();
    }
    auto pub = Client("pub");
    if (!tc.disconnect) {
        Publish got;
        ASSERT_TRUE(watcher->ExpectPublish("dev/1/state", "offline", &got));
        EXPECT_EQ(got.qos, 1);
        ASSERT_TRUE(watcher->Send(PacketIdOnly{PacketType::Puback, got.packetId}));
    }
    ASSERT_TRUE(pub->Send(Msg("dev/2/state", "marker")));
    EXPECT_TRUE(watcher->ExpectPublish("dev/2/state", "marker"));

    // A retained will stays for later subscribers.
    auto late = Client("late");
    ASSERT_TRUE(late->Subscribe(1, {{"dev/1/#", 0}}));
    ASSERT_TRUE(pub->Send(Msg("dev/1/end", "marker")));
    if (!tc.disconnect && tc.retain) {
        EXPECT_TRUE(late->ExpectPublish("dev/1/state", "offline"));
    }
    EXPECT_TRUE(late->ExpectPublish("dev/1/end", "marker"));
}

INSTANTIATE_TEST_SUITE_P(Table, WillTest,
                         ::testing::Values(WillCase{"Vanished", false, false},
                                           WillCase{"VanishedRetained", false, true},
                                           WillCase{"Disconnected", true, false},
                                           WillCase{"DisconnectedRetained", true, true}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(BrokerTest, KeepAliveExpiryDropsClientAndSendsWill) {
    auto watcher = Client("watcher");
    ASSERT_TRUE(watcher->Subscribe(1, {{"ka/#", 0}}));
    RawClient idle(broker_.Port());
    // A keep-alive of 1 second gives a limit of one and a half times that, while the watcher, just
    // as silent, has 60 seconds and stays connected. The wait of 10 seconds leaves room for a slow
    // machine.
    Connect c = ClientConnect("idle", true, 1);
    c.will = Will{"ka/idle", Text("expired"), 0, false};
    ASSERT_TRUE(idle.Handshake(c));
    EXPECT_TRUE(idle.ExpectClosed(10s));  // nothing sent for 1.5 s
    EXPECT_TRUE(watcher->ExpectPublish("ka/idle", "expired"));
}

// ---------------------------------------------------------------------------------------------
// Sessions

TEST_F(BrokerTest, SameClientIdTakesOver) {
    auto watcher = Client("watcher");
    ASSERT_TRUE(watcher->Subscribe(1, {{"t/#", 0}}));
    RawClient first(broker_.Port());
    Connect c = ClientConnect("dup");
    c.will = Will{"t/will", Text("first gone"), 0, false};
    ASSERT_TRUE(first.Handshake(c));
    RawClient second(broker_.Port());
    // The second CONNECT has no will of its own, so the one the watcher sees can only be that of
    // the first connection. The publish at the end shows that the takeover closed the old
    // connection and left the new one working.
    ASSERT_TRUE(second.Handshake(ClientConnect("dup")));
    EXPECT_TRUE(first.ExpectClosed());
    EXPECT_TRUE(watcher->ExpectPublish("t/will", "first gone"));
    ASSERT_TRUE(second.Send(Msg("t/x", "from second")));
    EXPECT_TRUE(watcher->ExpectPublish("t/x", "from second"));
}

TEST_F(BrokerTest, PersistentSessionKeepsSubscriptionsAndQueuedMessages) {
    {
        auto p = Client("keeper", false);
        ASSERT_TRUE(p->Subscribe(1, {{"p/#", 1}}));
        ASSERT_TRUE(p->Send(EmptyPacket{PacketType::Disconnect}));
        // Waiting for the close makes sure the broker has handled the DISCONNECT, so the messages
        // below meet an absent client and go through its queue instead of straight to the socket.
        EXPECT_TRUE(p->ExpectClosed());
    }
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("p/qos0", "not kept")));
    ASSERT_TRUE(pub->Send(Msg("p/qos1", "kept", 1, 1)));
    PacketIdOnly ack;
    ASSERT_TRUE(pub->Expect(ack));

    RawClient back(broker_.Port());
    bool present = false;
    ASSERT_TRUE(back.Handshake(ClientConnect("keeper", false), &present));
    EXPECT_TRUE(present);
    Publish got;
    // The first delivery is the QoS 1 message although "p/qos0" was published earlier: QoS 0
    // messages are not queued for a client that is away.
    ASSERT_TRUE(back.ExpectPublish("p/qos1", "kept", &got));
    EXPECT_EQ(got.qos, 1);
    // Not acknowledged: the next connection gets it again, flagged as a duplicate.
    back.CloseSocket();

    RawClient again(broker_.Port());
    ASSERT_TRUE(again.Handshake(ClientConnect("keeper", false), &present));
    EXPECT_TRUE(present);
    Publish resent;
    ASSERT_TRUE(again.ExpectPublish("p/qos1", "kept", &resent));
    EXPECT_TRUE(resent.dup);
    // The resend must keep the packet identifier, as it continues the same unfinished delivery and
    // the client's PUBACK refers to it.
    EXPECT_EQ(resent.packetId, got.packetId);
    ASSERT_TRUE(again.Send(PacketIdOnly{PacketType::Puback, resent.packetId}));
    ASSERT_TRUE(again.Send(EmptyPacket{PacketType::Disconnect}));
    EXPECT_TRUE(again.ExpectClosed());

    // A clean session throws the stored one away.
    RawClient clean(broker_.Port());
    ASSERT_TRUE(clean.Handshake(ClientConnect("keeper", true), &present));
    EXPECT_FALSE(present);
    ASSERT_TRUE(pub->Send(Msg("p/after", "x")));
    ASSERT_TRUE(clean.Send(EmptyPacket{PacketType::Pingreq}));
    EmptyPacket pong;
    EXPECT_TRUE(clean.Expect(pong));  // no subscription left, so no PUBLISH first
}

TEST_F(BrokerTest, Qos2TowardsPersistentClientResumesWithPubrel) {
    auto p = std::make_unique<RawClient>(broker_.Port());
    ASSERT_TRUE(p->Handshake(ClientConnect("q2", false)));
    ASSERT_TRUE(p->Subscribe(1, {{"q2/#", 2}}));
    auto pub = Client("pub");
    ASSERT_TRUE(pub->Send(Msg("q2/x", "m", 2, 3)));
    Publish got;
    ASSERT_TRUE(p->ExpectPublish("q2/x", "m", &got));
    // With PUBREC the client has taken over the message, so from here on the broker owes it only
    // the PUBREL. That has to survive the lost connection as part of the persistent session.
    ASSERT_TRUE(p->Send(PacketIdOnly{PacketType::Pubrec, got.packetId}));
    PacketIdOnly rel;
    ASSERT_TRUE(p->Expect(rel));
    p.reset();  // vanishes before PUBCOMP

    RawClient back(broker_.Port());
    ASSERT_TRUE(back.Handshake(ClientConnect("q2", false)));
    ASSERT_TRUE(back.Expect(rel));  // the message itself is not sent again
    EXPECT_EQ(rel, (PacketIdOnly{PacketType::Pubrel, got.packetId}));
    ASSERT_TRUE(back.Send(PacketIdOnly{PacketType::Pubcomp, got.packetId}));
    ASSERT_TRUE(pub->Send(Msg("q2/y", "next")));
    EXPECT_TRUE(back.ExpectPublish("q2/y", "next"));
}

// A QoS 2 publisher that reconnects to its persistent session and sends PUBREL again: MQTT 3.1
// sets DUP on that resend, 3.1.1 made the flag reserved.
struct PubrelCase {
    const char* name;
    ProtocolVersion version;
    // 0x62 is PUBREL with the required flags 0010; 0x6A sets bit 3, the DUP position, as well.
    std::uint8_t firstByte;
    bool answered;  // PUBCOMP; otherwise the connection is dropped as malformed
};

class PubrelResendTest : public BrokerTest, public ::testing::WithParamInterface<PubrelCase> {};

TEST_P(PubrelResendTest, AfterReconnect) {
    const auto& tc = GetParam();
    {
        RawClient first(broker_.Port());
        ASSERT_TRUE(first.Handshake(ClientConnect("q2pub", false, 60, tc.version)));
        ASSERT_TRUE(first.Send(Msg("q2/r", "m", 2, 9)));
        PacketIdOnly rec;
        ASSERT_TRUE(first.Expect(rec));
        EXPECT_EQ(rec, (PacketIdOnly{PacketType::Pubrec, 9}));
    }  // gone before PUBREL
    RawClient back(broker_.Port());
    ASSERT_TRUE(back.Handshake(ClientConnect("q2pub", false, 60, tc.version)));
    // Written as raw bytes because PacketIdOnly has no field for the DUP flag. The remaining
    // length is 2 and the identifier 0x0009, the one whose PUBREC came on the first connection, so
    // the answer depends on the session having been resumed.
    ASSERT_TRUE(back.SendBytes(Bytes{tc.firstByte, 0x02, 0x00, 0x09}));
    if (!tc.answered) {
        EXPECT_TRUE(back.ExpectClosed());
        return;
    }
    PacketIdOnly comp;
    ASSERT_TRUE(back.Expect(comp));
    EXPECT_EQ(comp, (PacketIdOnly{PacketType::Pubcomp, 9}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PubrelResendTest,
    ::testing::Values(PubrelCase{"V31Plain", ProtocolVersion::V31, 0x62, true},
                      PubrelCase{"V31Dup", ProtocolVersion::V31, 0x6A, true},
                      PubrelCase{"V311Plain", ProtocolVersion::V311, 0x62, true},
                      PubrelCase{"V311DupIsMalformed", ProtocolVersion::V311, 0x6A, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(BrokerTest, StatsCountClientsAndSessions) {
    auto a = Client("a");
    ASSERT_TRUE(a->Subscribe(1, {{"x", 0}, {"y/#", 0}}));
    auto st = broker_.Get().Stats();
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(st->connections, 1U);
    EXPECT_EQ(st->sessions, 1U);
    // Counts filters, not clients: one SUBSCRIBE with two entries adds 2.
    EXPECT_EQ(st->subscriptions, 2U);
}

// ---------------------------------------------------------------------------------------------
// Listener

TEST(BrokerListenerTest, PortTakenIsAnIoError) {
    BrokerFixture first;
    ASSERT_TRUE(first.Up());
    BrokerOptions o;
    // The first broker still listens on this port, so the second one's bind has to fail. Its
    // Port() must then stay 0 and not echo the requested number.
    o.port = first.Port();
    Broker second(o);
    auto st = second.AddListener();
    ASSERT_FALSE(st.Ok());
    EXPECT_TRUE(st.Err().Is(common::ErrorKind::Io)) << st.Err().Text();
    EXPECT_EQ(second.Port(), 0);
    // Serving without a listener is allowed; the first broker is unaffected.
    EXPECT_TRUE(second.Serve().Ok());
    RawClient c(first.Port());
    EXPECT_TRUE(c.Handshake(ClientConnect("still")));
}

TEST(BrokerListenerTest, BadHostAndRepeatedCalls) {
    BrokerOptions o;
    o.host = "not-an-address";
    o.port = 0;
    Broker b(o);
    auto st = b.AddListener();
    ASSERT_FALSE(st.Ok());
    EXPECT_TRUE(st.Err().Is(common::ErrorKind::InvalidArgument));

    BrokerFixture ok;
    ASSERT_TRUE(ok.Up());
    EXPECT_FALSE(ok.Get().AddListener().Ok());  // one listener only
    EXPECT_FALSE(ok.Get().Serve().Ok());        // already serving
    // Stopping twice checks that the second call returns without trying to end or join the broker
    // thread again; the fixture's destructor stops the broker once more after that.
    ok.Get().Stop();
    ok.Get().Stop();
    EXPECT_FALSE(ok.Get().Serve().Ok());  // stopped for good
    RawClient c(ok.Port());
    EXPECT_FALSE(c.Connected());  // the port is closed
}

}  // namespace
}  // namespace mqtt::test
