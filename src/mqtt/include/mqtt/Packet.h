#pragma once

// MQTT 3.1 and 3.1.1 control packets: the fixed header, the variable-length remaining
// length, and one decoder and encoder per packet type. Pure functions over bytes; every
// read is bounds-checked and every malformed input becomes an error value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Result.h"

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

/// Protocol level byte of CONNECT: 3 is MQTT 3.1 ("MQIsdp"), 4 is MQTT 3.1.1 ("MQTT").
enum class ProtocolVersion : std::uint8_t { Unsupported = 0, V31 = 3, V311 = 4 };

/// CONNACK return codes.
enum class ConnackCode : std::uint8_t {
    Accepted = 0,
    UnacceptableProtocolVersion = 1,
    IdentifierRejected = 2,
    ServerUnavailable = 3,
    BadUsernameOrPassword = 4,
    NotAuthorized = 5,
};

/// SUBACK return code for a refused topic filter.
inline constexpr std::uint8_t kSubackFailure = 0x80;

/// Largest remaining length the encoding can carry (four length bytes).
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct FixedHeader {
    PacketType type = PacketType::Connect;
    std::uint8_t flags = 0;  // low nibble of the first byte
    std::size_t remainingLength = 0;
    std::size_t headerSize = 0;  // first byte plus length bytes
};

/// Result of looking at the start of a receive buffer.
enum class FrameState {
    Incomplete,  // more bytes are needed
    Complete,    // header.headerSize + header.remainingLength bytes form one packet
    Malformed,   // invalid packet type or a remaining length of more than four bytes
    TooLarge,    // the remaining length exceeds the caller's limit
};

struct FrameScan {
    FrameState state = FrameState::Incomplete;
    FixedHeader header;
};

/// Looks for one packet at the start of `buf`. The limit is checked as soon as the remaining
/// length is known, before the body has arrived.
FrameScan ScanFrame(std::span<const std::uint8_t> buf, std::size_t maxRemainingLength);

struct Will {
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool operator==(const Will&) const = default;
};

struct Connect {
    ProtocolVersion version = ProtocolVersion::V311;
    /// The level byte as received; when `version` is Unsupported nothing after it was read.
    std::uint8_t protocolLevel = 4;
    bool cleanSession = true;
    std::uint16_t keepAlive = 0;  // seconds
    std::string clientId;
    std::optional<Will> will;
    std::optional<std::string> username;
    std::optional<Bytes> password;
    bool operator==(const Connect&) const = default;
};

struct Connack {
    bool sessionPresent = false;
    ConnackCode code = ConnackCode::Accepted;
    bool operator==(const Connack&) const = default;
};

struct Publish {
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
    bool dup = false;
    std::uint16_t packetId = 0;  // only for QoS 1 and 2
    bool operator==(const Publish&) const = default;
};

/// PUBACK, PUBREC, PUBREL, PUBCOMP and UNSUBACK: a packet identifier and nothing else.
struct PacketIdOnly {
    PacketType type = PacketType::Puback;
    std::uint16_t packetId = 0;
    bool operator==(const PacketIdOnly&) const = default;
};

struct Subscription {
    std::string filter;
    std::uint8_t qos = 0;
    bool operator==(const Subscription&) const = default;
};

struct Subscribe {
    std::uint16_t packetId = 0;
    std::vector<Subscription> subscriptions;
    bool operator==(const Subscribe&) const = default;
};

struct Suback {
    std::uint16_t packetId = 0;
    std::vector<std::uint8_t> codes;
    bool operator==(const Suback&) const = default;
};

struct Unsubscribe {
    std::uint16_t packetId = 0;
    std::vector<std::string> filters;
    bool operator==(const Unsubscribe&) const = default;
};

/// PINGREQ, PINGRESP and DISCONNECT: no body.
struct EmptyPacket {
    PacketType type = PacketType::Pingreq;
    bool operator==(const EmptyPacket&) const = default;
};

using Packet = std::variant<Connect, Connack, Publish, PacketIdOnly, Subscribe, Suback, Unsubscribe,
                            EmptyPacket>;

/// Decodes the body of one packet whose fixed header `ScanFrame` returned. Checks the flag
/// bits of the fixed header, the lengths of every field, UTF-8 of every text, that the body is
/// consumed exactly, and the field rules that make a packet malformed (QoS 3, a zero packet
/// identifier, a wildcard or empty topic name in PUBLISH or in a will, an empty SUBSCRIBE,
/// a will flag combination that is not allowed...).
/// Topic filter syntax is not checked here: a bad filter is refused per entry in SUBACK.
common::Result<Packet> Decode(const FixedHeader& header, std::span<const std::uint8_t> body);

/// Decodes one whole frame (fixed header and body); for tests and clients.
common::Result<Packet> DecodeFrame(std::span<const std::uint8_t> frame);

/// True if `text` is well-formed UTF-8 without U+0000 and without surrogate code points.
bool IsValidUtf8(std::string_view text);

Bytes Encode(const Connect& p);
Bytes Encode(const Connack& p);
Bytes Encode(const Publish& p);
Bytes Encode(const PacketIdOnly& p);
Bytes Encode(const Subscribe& p);
Bytes Encode(const Suback& p);
Bytes Encode(const Unsubscribe& p);
Bytes Encode(const EmptyPacket& p);
Bytes Encode(const Packet& p);

/// A PUBLISH frame straight from its parts: the broker encodes each routed message once,
/// without copying the payload into a Publish first.
Bytes EncodePublish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos,
                    bool retain, bool dup, std::uint16_t packetId);

}  // namespace mqtt
