/*
 * Table-driven tests for the MQTT packet codec. Hand-built byte frames go through ScanFrame, which
 * finds the frame boundary, and through DecodeFrame, which must yield the expected Packet or
 * refuse the frame. Encode is checked by decoding its output again and, for a few packets, against
 * literal bytes, so the two directions cannot merely agree on the same wrong layout. The UTF-8
 * check behind text fields has its own table. B, Str and Frame assemble the input bytes, and the
 * tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "mqtt/Packet.h"

namespace mqtt {
namespace {

// Builds byte vectors piece by piece: raw bytes, length-prefixed texts.
struct B {
    Bytes v;
    B() = default;
    // Taking int lets one list mix numbers and characters, as in B{0x12, 0x34, 'h', 'i'}, without
    // narrowing errors. Each value is cut to its low eight bits. B{4} is one byte with the value
    // 4, not four bytes.
    B(std::initializer_list<int> bytes) {
        for (int b : bytes) v.push_back(static_cast<std::uint8_t>(b));
    }
};

// The left side is taken by value, so appending changes a copy and chains such as Str("t") +
// B{0x00, 0x01} read in wire order.
B operator+(B a, const B& b) {
    for (auto x : b.v) a.v.push_back(x);
    return a;
}

// Writes a two-byte length, high byte first, then the characters: "a/b" becomes 00 03 'a' '/' 'b'.
// The length comes from the string's size, so an embedded NUL is counted and written. Texts must
// stay within 65535 bytes to fit the prefix.
B Str(const std::string& s) {
    // The casts to int are required because a braced list rejects the narrowing from size_t.
    B b{static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)};
    for (char c : s) b.v.push_back(static_cast<std::uint8_t>(c));
    return b;
}

/// A frame with a one-byte remaining length computed from the body.
Bytes Frame(int first, B body) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(first));
    // Correct only for bodies up to 127 bytes. From 128 on, the top bit of this byte would be read
    // as "another length byte follows", so larger frames need a different builder.
    out.push_back(static_cast<std::uint8_t>(body.v.size()));
    for (auto x : body.v) out.push_back(x);
    return out;
}

// ---------------------------------------------------------------------------------------------

struct ScanCase {
    const char* name;
    Bytes bytes;
    // Compared with the remaining length, not with the whole frame: AtLimit is four bytes long,
    // yet completes under a limit of 2.
    std::size_t limit;
    FrameState state;
    std::size_t remaining;  // checked when the length is known
    // Counts the type byte plus the length bytes, so a real header has 2 to 5. Zero marks rows
    // where no header can be read and turns off both header checks.
    std::size_t headerSize;
};

class ScanFrameTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanFrameTest, State) {
    const auto& c = GetParam();
    const auto scan = ScanFrame(c.bytes, c.limit);
    EXPECT_EQ(scan.state, c.state);
    if (c.headerSize != 0) {
        EXPECT_EQ(scan.header.remainingLength, c.remaining);
        EXPECT_EQ(scan.header.headerSize, c.headerSize);
    }
}

// The length is base 128 with the low group first, so 0x80 0x01 in BodyMissing is 0 + 1 * 128 =
// 128. TooLarge must be reported once the length is known, before the body arrives. A fourth
// length byte that still has its top bit set is malformed rather than incomplete, since waiting
// for more input could not repair it. Bytes of a following packet do not disturb the scan.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanFrameTest,
    ::testing::Values(
        ScanCase{"Empty", {}, 100, FrameState::Incomplete, 0, 0},
        ScanCase{"OnlyFirstByte", {0x30}, 100, FrameState::Incomplete, 0, 0},
        ScanCase{"LengthContinues", {0x30, 0x80}, 100, FrameState::Incomplete, 0, 0},
        ScanCase{"EmptyBody", {0xC0, 0x00}, 100, FrameState::Complete, 0, 2},
        ScanCase{"BodyMissing", {0x30, 0x80, 0x01}, 1000, FrameState::Incomplete, 128, 3},
        ScanCase{"BodyPartial", {0x30, 0x03, 0x00, 0x01}, 100, FrameState::Incomplete, 3, 2},
        ScanCase{
            "NextPacketBehind", {0x30, 0x01, 0x00, 0xC0, 0x00}, 100, FrameState::Complete, 1, 2},
        ScanCase{"AtLimit", {0x30, 0x02, 0x00, 0x00}, 2, FrameState::Complete, 2, 2},
        ScanCase{"OverLimitBeforeBody", {0x30, 0x03}, 2, FrameState::TooLarge, 3, 2},
        ScanCase{"LargestLength",
                 {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
                 kMaxRemainingLength,
                 FrameState::Incomplete,
                 kMaxRemainingLength,
                 5},
        ScanCase{"FiveLengthBytes",
                 {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                 kMaxRemainingLength,
                 FrameState::Malformed,
                 0,
                 0},
        ScanCase{"TypeZero", {0x00, 0x00}, 100, FrameState::Malformed, 0, 0},
        ScanCase{"TypeFifteen", {0xF0, 0x00}, 100, FrameState::Malformed, 0, 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------

struct GoodCase {
    const char* name;
    Bytes frame;
    // Packet can be built from each concrete packet struct, which lets one table cover all kinds.
    Packet expected;
};

class DecodeGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DecodeGoodTest, Decodes) {
    const auto& c = GetParam();
    auto got = DecodeFrame(c.frame);
    // ASSERT rather than EXPECT, so the test stops before Value() is read from a failed result.
    // The error text is evaluated only on failure.
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(got.Value(), c.expected);
}

// Counterpart of the flag byte 0xF4 in the decode table: user name 0x80, password 0x40, will
// retain 0x20, will QoS 2 as 0x10 and will present 0x04. Clean session, 0x02, is clear. The
// round-trip table uses the same packet, so a change here must be matched in the hand-written
// frame.
Connect WillConnect() {
    Connect c;
    c.version = ProtocolVersion::V31;
    c.protocolLevel = 3;
    c.cleanSession = false;
    c.keepAlive = 10;
    c.clientId = "dev1";
    c.will = Will{"dev/state", {'o', 'f', 'f'}, 2, true};
    c.username = "u";
    // The zero in the middle shows that the password is handled as length-prefixed binary and does
    // not end at a NUL.
    c.password = Bytes{'p', 0x00, 'w'};
    return c;
}

// Fields other than version and level keep their defaults. The ConnectLevel5 frame carries further
// bytes, including 0x3C, and none of them appear in the expected packet.
Connect Unsupported(std::uint8_t level) {
    Connect c;
    c.version = ProtocolVersion::Unsupported;
    c.protocolLevel = level;
    return c;
}

// The low four bits of a PUBLISH first byte are dup 0x08, QoS 0x06 and retain 0x01, so 0x3D means
// dup, QoS 2, retain. The expected Publish lists QoS, retain, dup, then packet id. At QoS 0 the
// frame has no id and the field is 0. Ids are sent high byte first: 0x01 0x00 is 256. PUBREL,
// SUBSCRIBE and UNSUBSCRIBE carry the fixed flag bits 0x02.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeGoodTest,
    ::testing::Values(
        GoodCase{"Connect311", Frame(0x10, Str("MQTT") + B{4, 0x02, 0x00, 0x3C} + Str("")),
                 Connect{ProtocolVersion::V311, 4, true, 60, "", {}, {}, {}}},
        // will QoS 2 and retain, user name and password; the password may hold any byte
        GoodCase{
            "Connect31WithWillUserPassword",
            Frame(0x10, Str("MQIsdp") + B{3, 0xF4, 0x00, 0x0A} + Str("dev1") + Str("dev/state") +
                            Str("off") + Str("u") + B{0x00, 0x03, 'p', 0x00, 'w'}),
            WillConnect()},
        // a name we know with a level we do not: only name and level are read
        GoodCase{"ConnectLevel5",
                 Frame(0x10, Str("MQTT") + B{5, 0x02, 0x00, 0x3C, 0x00, 0x00, 0x00}),
                 Unsupported(5)},
        GoodCase{"ConnectMQIsdpLevel4", Frame(0x10, Str("MQIsdp") + B{4}), Unsupported(4)},
        GoodCase{"PublishQos1", Frame(0x32, Str("a/b") + B{0x12, 0x34, 'h', 'i'}),
                 Publish{"a/b", {'h', 'i'}, 1, false, false, 0x1234}},
        GoodCase{"PublishQos2DupRetain", Frame(0x3D, Str("t") + B{0x00, 0x01}),
                 Publish{"t", {}, 2, true, true, 1}},
        GoodCase{"PublishQos0EmptyPayload", Frame(0x31, Str("t")),
                 Publish{"t", {}, 0, true, false, 0}},
        GoodCase{"PublishUtf8Topic", Frame(0x30, Str("\xE6\xB8\xA9/\xF0\x9F\x8E\xB5")),
                 Publish{"\xE6\xB8\xA9/\xF0\x9F\x8E\xB5", {}, 0, false, false, 0}},
        GoodCase{"Puback", Frame(0x40, B{0x00, 0x07}), PacketIdOnly{PacketType::Puback, 7}},
        GoodCase{"Pubrec", Frame(0x50, B{0xFF, 0xFF}), PacketIdOnly{PacketType::Pubrec, 0xFFFF}},
        GoodCase{"Pubrel", Frame(0x62, B{0x00, 0x07}), PacketIdOnly{PacketType::Pubrel, 7}},
        GoodCase{"Pubcomp", Frame(0x70, B{0x01, 0x00}), PacketIdOnly{PacketType::Pubcomp, 256}},
        GoodCase{"Subscribe", Frame(0x82, B{0x00, 0x02} + Str("a/#") + B{1} + Str("+/x") + B{2}),
                 Subscribe{2, {{"a/#", 1}, {"+/x", 2}}}},
        // filter syntax is the broker's business: it answers 0x80 for this entry
        GoodCase{"SubscribeBadFilter", Frame(0x82, B{0x00, 0x02} + Str("a/#/b") + B{0}),
                 Subscribe{2, {{"a/#/b", 0}}}},
        GoodCase{"Unsubscribe", Frame(0xA2, B{0x00, 0x03} + Str("a/#") + Str("b")),
                 Unsubscribe{3, {"a/#", "b"}}},
        GoodCase{"Pingreq", Bytes{0xC0, 0x00}, EmptyPacket{PacketType::Pingreq}},
        GoodCase{"Disconnect", Bytes{0xE0, 0x00}, EmptyPacket{PacketType::Disconnect}},
        GoodCase{"ConnackSessionPresent", Bytes{0x20, 0x02, 0x01, 0x00},
                 Connack{true, ConnackCode::Accepted}},
        GoodCase{"ConnackRefused", Bytes{0x20, 0x02, 0x00, 0x02},
                 Connack{false, ConnackCode::IdentifierRejected}},
        GoodCase{"Suback", Bytes{0x90, 0x04, 0x00, 0x09, 0x02, 0x80}, Suback{9, {2, 0x80}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------

struct BadCase {
    const char* name;
    Bytes frame;
};

class DecodeMalformedTest : public ::testing::TestWithParam<BadCase> {};

// Only the refusal is checked, not its reason. A new row should therefore break a single rule, or
// it may pass because of some other defect.
TEST_P(DecodeMalformedTest, Refused) {
    auto got = DecodeFrame(GetParam().frame);
    EXPECT_FALSE(got.Ok());
}

const B kConnectHead = Str("MQTT") + B{4};

// The CONNECT rows vary the flag byte around 0x02, clean session: 0x03 sets the reserved bit, 0x1E
// asks for will QoS 3, 0x22 and 0x0A set will retain or will QoS without a will, and 0x42 has a
// password without a user name. PublishNulInTopic passes an explicit length of 3, because a plain
// literal would stop at "a" and give a valid topic. BytesAfterFrame shows that DecodeFrame wants
// exactly one frame, whereas ScanFrame tolerates more data behind it.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeMalformedTest,
    ::testing::Values(
        BadCase{"ConnectUnknownName", Frame(0x10, Str("MQTX") + B{4, 0x02, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectReservedFlag",
                Frame(0x10, Str("MQTT") + B{4, 0x03, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectWillQos3",
                Frame(0x10, Str("MQTT") + B{4, 0x1E, 0x00, 0x3C} + Str("a") + Str("w") + Str("m"))},
        BadCase{"ConnectWillRetainWithoutWill",
                Frame(0x10, Str("MQTT") + B{4, 0x22, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectWillQosWithoutWill",
                Frame(0x10, Str("MQTT") + B{4, 0x0A, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectPasswordWithoutUser",
                Frame(0x10, Str("MQTT") + B{4, 0x42, 0x00, 0x3C} + Str("a") + Str("pw"))},
        BadCase{"ConnectWillTopicWildcard", Frame(0x10, Str("MQTT") + B{4, 0x06, 0x00, 0x3C} +
                                                            Str("a") + Str("w/#") + Str("m"))},
        BadCase{"ConnectUserMissing", Frame(0x10, Str("MQTT") + B{4, 0x82, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectClientIdTruncated",
                Frame(0x10, Str("MQTT") + B{4, 0x02, 0x00, 0x3C, 0x00, 0x05, 'a'})},
        BadCase{"ConnectTrailingByte",
                Frame(0x10, Str("MQTT") + B{4, 0x02, 0x00, 0x3C} + Str("a") + B{0})},
        BadCase{"ConnectNoFlags", Frame(0x10, Str("MQTT") + B{4})},
        BadCase{"ConnectFlagsOnHeader",
                Frame(0x11, Str("MQTT") + B{4, 0x02, 0x00, 0x3C} + Str("a"))},
        BadCase{"ConnectOverlongNul",
                Frame(0x10, Str("MQTT") + B{4, 0x02, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x80})},
        BadCase{"PublishQos3", Frame(0x36, Str("t") + B{0x00, 0x01})},
        BadCase{"PublishQos0Dup", Frame(0x38, Str("t"))},
        BadCase{"PublishWildcardTopic", Frame(0x30, Str("a/+"))},
        BadCase{"PublishHashTopic", Frame(0x30, Str("a/#"))},
        BadCase{"PublishEmptyTopic", Frame(0x30, Str(""))},
        BadCase{"PublishNulInTopic", Frame(0x30, Str(std::string("a\0b", 3)))},
        BadCase{"PublishSurrogateInTopic", Frame(0x30, Str("\xED\xA0\x80"))},
        BadCase{"PublishTopicLongerThanBody", Frame(0x30, B{0x00, 0x09, 'a'})},
        BadCase{"PublishPacketIdZero", Frame(0x32, Str("t") + B{0x00, 0x00})},
        BadCase{"PublishPacketIdMissing", Frame(0x32, Str("t"))},
        BadCase{"PubackLong", Frame(0x40, B{0x00, 0x01, 0x00})},
        BadCase{"PubackShort", Frame(0x40, B{0x01})},
        BadCase{"PubackIdZero", Frame(0x40, B{0x00, 0x00})},
        BadCase{"PubrelFlagsZero", Frame(0x60, B{0x00, 0x01})},
        BadCase{"SubscribeFlagsZero", Frame(0x80, B{0x00, 0x01} + Str("a") + B{0})},
        BadCase{"SubscribeNoFilter", Frame(0x82, B{0x00, 0x01})},
        BadCase{"SubscribeQosMissing", Frame(0x82, B{0x00, 0x01} + Str("a"))},
        BadCase{"SubscribeQos3", Frame(0x82, B{0x00, 0x01} + Str("a") + B{3})},
        BadCase{"SubscribeReservedBits", Frame(0x82, B{0x00, 0x01} + Str("a") + B{0x41})},
        BadCase{"SubscribeIdZero", Frame(0x82, B{0x00, 0x00} + Str("a") + B{0})},
        BadCase{"UnsubscribeNoFilter", Frame(0xA2, B{0x00, 0x01})},
        BadCase{"UnsubscribeFlagsZero", Frame(0xA0, B{0x00, 0x01} + Str("a"))},
        BadCase{"PingreqWithBody", Frame(0xC0, B{0x00})},
        BadCase{"DisconnectWithFlags", Bytes{0xE1, 0x00}},
        BadCase{"ConnackLong", Bytes{0x20, 0x03, 0x00, 0x00, 0x00}},
        BadCase{"ConnackBadCode", Bytes{0x20, 0x02, 0x00, 0x06}},
        BadCase{"SubackBadCode", Bytes{0x90, 0x03, 0x00, 0x01, 0x03}},
        BadCase{"BytesAfterFrame", Bytes{0xC0, 0x00, 0x00}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------------------------

class RoundTripTest : public ::testing::TestWithParam<Packet> {};

TEST_P(RoundTripTest, EncodeThenDecode) {
    const Bytes frame = Encode(GetParam());
    auto got = DecodeFrame(frame);
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(got.Value(), GetParam());
}

// The body is n + 7 bytes: two for the topic length, three for "big" and two for the packet id.
// Sized(120) thus gives 127, the largest one-byte length, while 200 gives 207 and needs two bytes.
Publish Sized(std::size_t n) {
    Publish p{"big", Bytes(n, 0xA5), 1, false, false, 42};
    // The pattern wraps modulo 256 and neighbouring bytes differ, so a lost or shifted payload
    // byte shows up in the comparison. Index 37, for example, holds 259 - 256 = 3.
    for (std::size_t i = 0; i < n; ++i) p.payload[i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

// Sized(20000) needs three length bytes, and Sized(2'100'000), with a body of 2,100,007, passes
// 2,097,151 and needs four. No name generator is given, so tests are named by index and reordering
// rows renames them.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripTest,
    ::testing::Values(
        Packet{WillConnect()}, Packet{Connect{ProtocolVersion::V311, 4, true, 0, "x", {}, {}, {}}},
        // payload sizes across the one-, two- and three-byte remaining lengths
        Packet{Sized(0)}, Packet{Sized(120)}, Packet{Sized(200)}, Packet{Sized(20000)},
        Packet{Sized(2'100'000)}, Packet{Publish{"t", {1, 2, 3}, 2, true, true, 65535}},
        Packet{PacketIdOnly{PacketType::Pubrel, 9}}, Packet{Subscribe{1, {{"a", 0}, {"b/+", 2}}}},
        Packet{Unsubscribe{5, {"x/#"}}}, Packet{Suback{5, {0, 1, 2, 0x80}}},
        Packet{Connack{true, ConnackCode::Accepted}}, Packet{EmptyPacket{PacketType::Pingresp}}));

TEST(EncodeTest, KnownBytes) {
    // The parentheses around the expected Bytes are needed: the preprocessor would otherwise split
    // the braced list at its commas into extra macro arguments.
    EXPECT_EQ(Encode(Connack{false, ConnackCode::UnacceptableProtocolVersion}),
              (Bytes{0x20, 0x02, 0x00, 0x01}));
    EXPECT_EQ(Encode(PacketIdOnly{PacketType::Pubrel, 0x0102}), (Bytes{0x62, 0x02, 0x01, 0x02}));
    // 0x33 is PUBLISH with QoS 1 and retain. The length 6 is 2 + 1 for the topic, 2 for the id and
    // 1 for the payload.
    EXPECT_EQ(Encode(Publish{"a", {'x'}, 1, true, false, 3}),
              (Bytes{0x33, 0x06, 0x00, 0x01, 'a', 0x00, 0x03, 'x'}));
    EXPECT_EQ(Encode(EmptyPacket{PacketType::Pingresp}), (Bytes{0xD0, 0x00}));
    // 128 bytes of body need two length bytes
    const Bytes big = Encode(Publish{"t", Bytes(125, 0), 0, false, false, 0});
    // Guards the indexing below. The body is 2 + 1 + 125 = 128 bytes, with no packet id at QoS 0,
    // so the low seven bits are 0 with the continuation bit set, followed by 1.
    ASSERT_GE(big.size(), 3U);
    EXPECT_EQ(big[1], 0x80);
    EXPECT_EQ(big[2], 0x01);
}

struct Utf8Case {
    // A std::string rather than a char pointer, so that the row with a trailing NUL keeps it.
    std::string text;
    bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validity) { EXPECT_EQ(IsValidUtf8(GetParam().text), GetParam().valid); }

// The valid and invalid rows meet at the edges: F4 8F BF BF is the last code point and F4 90 80 80
// would be U+110000. ED BF BF would be U+DFFF, the last surrogate. The final row is well-formed
// UTF-8 but still refused, because MQTT forbids U+0000 in text fields.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Test,
                         ::testing::Values(Utf8Case{"", true}, Utf8Case{"mcu/log", true},
                                           Utf8Case{"\xC3\xA9", true},           // é
                                           Utf8Case{"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
                                           Utf8Case{"\xF4\x90\x80\x80", false},  // above U+10FFFF
                                           Utf8Case{"\xE0\x80\xAF", false},      // overlong '/'
                                           Utf8Case{"\xED\xBF\xBF", false},      // surrogate
                                           Utf8Case{"\xC3", false},              // cut short
                                           Utf8Case{"\x80", false},  // stray continuation
                                           Utf8Case{"\xFF", false},
                                           Utf8Case{std::string("a\0", 2), false}));

}  // namespace
}  // namespace mqtt
