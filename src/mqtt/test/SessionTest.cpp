// A session's QoS 1/2 exchanges without sockets: what it sends, what each acknowledgement
// does, what a resuming client gets, its packet identifiers and its queue bound.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Session.h"
#include "mqtt/Packet.h"

namespace mqtt {
namespace {

using Ack = Session::AckOutcome;

Message Msg(std::uint8_t qos, const std::string& topic = "t") {
    return Message{topic, std::make_shared<const Bytes>(Bytes{1, 2, 3}), qos, false};
}

/// The packets a session produced, decoded.
std::vector<Packet> Decoded(const std::vector<Bytes>& frames) {
    std::vector<Packet> out;
    for (const auto& f : frames) {
        auto p = DecodeFrame(f);
        EXPECT_TRUE(p.Ok()) << p.Err().Text();
        if (p.Ok()) out.push_back(std::move(p).Value());
    }
    return out;
}

Publish AsPublish(const Packet& p) {
    const auto* pub = std::get_if<Publish>(&p);
    EXPECT_NE(pub, nullptr) << "not a PUBLISH";
    return pub ? *pub : Publish{};
}

class SessionTest : public ::testing::Test {
protected:
    /// Queues one message and moves it into the window; returns its packet identifier.
    std::uint16_t send(std::uint8_t qos) {
        session_.Enqueue(Msg(qos));
        std::vector<Bytes> out;
        session_.Fill(out);
        EXPECT_EQ(out.size(), 1U);
        return out.empty() ? 0 : AsPublish(Decoded(out).at(0)).packetId;
    }

    Session session_{"c", false};
};

TEST_F(SessionTest, FillSendsQueuedMessagesWithTheirQosAndFreshIds) {
    session_.Enqueue(Msg(1, "a"));
    session_.Enqueue(Msg(2, "b"));
    std::vector<Bytes> out;
    session_.Fill(out);
    const auto packets = Decoded(out);
    ASSERT_EQ(packets.size(), 2U);
    const Publish first = AsPublish(packets[0]);
    const Publish second = AsPublish(packets[1]);
    EXPECT_EQ(first.topic, "a");
    EXPECT_EQ(first.qos, 1);
    EXPECT_FALSE(first.dup);
    EXPECT_EQ(second.topic, "b");
    EXPECT_EQ(second.qos, 2);
    EXPECT_NE(first.packetId, second.packetId);
    EXPECT_EQ(first.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(session_.InFlight(), 2U);
    EXPECT_EQ(session_.Queued(), 0U);
}

struct AckStep {
    PacketType type;
    Ack want;
};

struct AckCase {
    const char* name;
    std::uint8_t qos;
    std::vector<AckStep> steps;
    std::size_t inFlightAfter;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class SessionAcks : public SessionTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(SessionAcks, StateMachine) {
    const auto id = send(GetParam().qos);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto& step = GetParam().steps[i];
        EXPECT_EQ(session_.OnAck(step.type, id), step.want) << "step " << i;
    }
    EXPECT_EQ(session_.InFlight(), GetParam().inFlightAfter);
    // An identifier that was never sent is ignored whatever the state.
    EXPECT_EQ(session_.OnAck(PacketType::Puback, static_cast<std::uint16_t>(id + 1)), Ack::Ignored);
}

const AckCase kAckCases[] = {
    {"Qos1Puback", 1, {{PacketType::Puback, Ack::Completed}}, 0},
    {"Qos1PubackTwice",
     1,
     {{PacketType::Puback, Ack::Completed}, {PacketType::Puback, Ack::Ignored}},
     0},
    {"Qos1Pubrec", 1, {{PacketType::Pubrec, Ack::Ignored}}, 1},
    {"Qos1Pubcomp", 1, {{PacketType::Pubcomp, Ack::Ignored}}, 1},
    {"Qos2Exchange",
     2,
     {{PacketType::Pubrec, Ack::SendPubrel}, {PacketType::Pubcomp, Ack::Completed}},
     0},
    {"Qos2PubrecAgainSendsPubrelAgain",
     2,
     {{PacketType::Pubrec, Ack::SendPubrel},
      {PacketType::Pubrec, Ack::SendPubrel},
      {PacketType::Pubcomp, Ack::Completed}},
     0},
    {"Qos2PubcompBeforePubrec", 2, {{PacketType::Pubcomp, Ack::Ignored}}, 1},
    {"Qos2Puback", 2, {{PacketType::Puback, Ack::Ignored}}, 1},
    {"Qos2PubcompTwice",
     2,
     {{PacketType::Pubrec, Ack::SendPubrel},
      {PacketType::Pubcomp, Ack::Completed},
      {PacketType::Pubcomp, Ack::Ignored}},
     0},
};

INSTANTIATE_TEST_SUITE_P(Session, SessionAcks, ::testing::ValuesIn(kAckCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SessionTest, IncomingQos2IsRoutedOnceUntilReleased) {
    EXPECT_TRUE(session_.ReceiveQos2(7));
    EXPECT_FALSE(session_.ReceiveQos2(7));  // resent before PUBREL
    EXPECT_TRUE(session_.ReceiveQos2(8));   // another identifier is its own message
    session_.Release(7);
    EXPECT_TRUE(session_.ReceiveQos2(7));  // the identifier carries a new message now
    EXPECT_FALSE(session_.ReceiveQos2(8));
}

TEST_F(SessionTest, ResumeResendsUnacknowledgedWithDupAndReleasedAsPubrel) {
    const auto qos1 = send(1);
    const auto qos2Released = send(2);
    const auto qos2 = send(2);
    const auto done = send(1);
    ASSERT_EQ(session_.OnAck(PacketType::Pubrec, qos2Released), Ack::SendPubrel);
    ASSERT_EQ(session_.OnAck(PacketType::Puback, done), Ack::Completed);

    std::vector<Bytes> out;
    session_.Resume(out);
    const auto packets = Decoded(out);
    ASSERT_EQ(packets.size(), 3U);  // in send order
    const Publish p1 = AsPublish(packets[0]);
    EXPECT_EQ(p1.packetId, qos1);
    EXPECT_EQ(p1.qos, 1);
    EXPECT_TRUE(p1.dup);
    EXPECT_EQ(packets[1], Packet(PacketIdOnly{PacketType::Pubrel, qos2Released}));
    const Publish p3 = AsPublish(packets[2]);
    EXPECT_EQ(p3.packetId, qos2);
    EXPECT_EQ(p3.qos, 2);
    EXPECT_TRUE(p3.dup);
    // Resuming changes no state: the exchanges go on where they were.
    EXPECT_EQ(session_.InFlight(), 3U);
    EXPECT_EQ(session_.OnAck(PacketType::Pubcomp, qos2Released), Ack::Completed);
}

TEST_F(SessionTest, WindowHoldsBackTheRestUntilAcknowledged) {
    for (std::size_t i = 0; i < kInflightWindow + 6; ++i) session_.Enqueue(Msg(1));
    std::vector<Bytes> out;
    session_.Fill(out);
    EXPECT_EQ(out.size(), kInflightWindow);
    EXPECT_EQ(session_.InFlight(), kInflightWindow);
    EXPECT_EQ(session_.Queued(), 6U);

    const auto first = AsPublish(Decoded({out.front()}).at(0)).packetId;
    out.clear();
    session_.Fill(out);
    EXPECT_TRUE(out.empty());  // the window is full

    ASSERT_EQ(session_.OnAck(PacketType::Puback, first), Ack::Completed);
    session_.Fill(out);
    EXPECT_EQ(out.size(), 1U);
    EXPECT_EQ(session_.Queued(), 5U);
}

// Identifiers run 1..65535 and wrap past 0; one still in flight is never handed out again.
// With at most kInflightWindow in flight the identifiers cannot run out.
TEST_F(SessionTest, PacketIdsWrapAndSkipThoseInFlight) {
    const auto held = send(1);
    ASSERT_EQ(held, 1);
    std::uint16_t last = held;
    for (int i = 0; i < 65534; ++i) {
        last = send(1);
        ASSERT_EQ(session_.OnAck(PacketType::Puback, last), Ack::Completed);
    }
    ASSERT_EQ(last, 65535);
    EXPECT_EQ(send(1), 2);  // not 0, and not 1 which is still in flight
    EXPECT_EQ(session_.OnAck(PacketType::Puback, held), Ack::Completed);
    EXPECT_EQ(session_.InFlight(), 1U);
}

TEST_F(SessionTest, FullWindowUsesDistinctIdsAcrossTheWrap) {
    // Bring the counter near the top, then fill the window across the wrap.
    for (int i = 0; i < 65535 - 10; ++i) {
        const auto id = send(2);
        ASSERT_EQ(session_.OnAck(PacketType::Pubrec, id), Ack::SendPubrel);
        ASSERT_EQ(session_.OnAck(PacketType::Pubcomp, id), Ack::Completed);
    }
    for (std::size_t i = 0; i < kInflightWindow; ++i) session_.Enqueue(Msg(2));
    std::vector<Bytes> out;
    session_.Fill(out);
    ASSERT_EQ(out.size(), kInflightWindow);
    std::set<std::uint16_t> ids;
    for (const auto& p : Decoded(out)) {
        const auto id = AsPublish(p).packetId;
        EXPECT_NE(id, 0);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), kInflightWindow);
    EXPECT_TRUE(ids.count(65535) == 1 && ids.count(1) == 1);
}

TEST_F(SessionTest, TrimDropsTheNewestQueuedAndKeepsTheWindow) {
    // Each message holds 4 bytes: topic "t" and 3 bytes of payload.
    for (std::size_t i = 0; i < kInflightWindow + 5; ++i) {
        session_.Enqueue(Msg(1, "t"));
    }
    std::vector<Bytes> out;
    session_.Fill(out);
    ASSERT_EQ(session_.HeldBytes(), (kInflightWindow + 5) * 4);
    EXPECT_EQ(session_.Trim(3, 1 << 20), 2U);  // by count
    EXPECT_EQ(session_.Queued(), 3U);
    EXPECT_EQ(session_.Trim(100, (kInflightWindow + 1) * 4), 2U);  // by bytes, window included
    EXPECT_EQ(session_.Queued(), 1U);
    EXPECT_EQ(session_.Trim(100, 0), 1U);  // the window alone is over: the queue goes
    EXPECT_EQ(session_.InFlight(), kInflightWindow);
    EXPECT_EQ(session_.HeldBytes(), kInflightWindow * 4);
    // Acknowledged messages leave the count.
    const auto first = AsPublish(Decoded(out).front()).packetId;
    ASSERT_EQ(session_.OnAck(PacketType::Puback, first), Ack::Completed);
    EXPECT_EQ(session_.HeldBytes(), (kInflightWindow - 1) * 4);
}

}  // namespace
}  // namespace mqtt
