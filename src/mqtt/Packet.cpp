/*
 * Translates between MQTT packets as structs and their bytes on the wire. Receiving takes two
 * steps: ScanFrame reads the start of a buffer to learn whether a whole packet is there and how
 * long it is, then Decode checks the flags and reads the body through a bounds-checked Reader,
 * giving a Packet or an error. DecodeFrame joins both steps for a buffer holding exactly one
 * packet. Most Encode overloads collect a body in a Writer and add the fixed header last, because
 * the remaining length is known only then; EncodePublish computes the length first and writes
 * straight into the result. Nothing is kept between calls.
 */
#include "mqtt/Packet.h"

#include <utility>

#include "mqtt/Topic.h"

namespace mqtt {
namespace {

common::Error malformed(std::string what) {
    return common::Error(common::ErrorKind::InvalidArgument,
                         "malformed packet: " + std::move(what));
}

// The type goes into the high four bits and the flags into the low four: SUBSCRIBE, type 8, with
// flags 2 gives 0x82.
std::uint8_t firstByte(PacketType type, std::uint8_t flags) {
    return static_cast<std::uint8_t>((static_cast<unsigned>(type) << 4) | (flags & 0x0Fu));
}

/// Bounds-checked reads over a packet body. Every read fails instead of running past the end.
class Reader {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    // pos_ never passes data_.size(), so this cannot wrap around.
    std::size_t Left() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

    bool U8(std::uint8_t& out) {
        if (Left() < 1) return false;
        out = data_[pos_++];
        return true;
    }
    bool U16(std::uint16_t& out) {
        if (Left() < 2) return false;
        // High byte first, as for every 16-bit number in MQTT: 0x01 0x2C reads as 300.
        out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool Blob(Bytes& out) {
        std::uint16_t n = 0;
        // When the length is there but the bytes are not, pos_ already stands past the length. A
        // failed read therefore ends the decoding; it is not to be retried on the same reader.
        if (!U16(n) || Left() < n) return false;
        out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    bool Text(std::string& out) {
        std::uint16_t n = 0;
        if (!U16(n) || Left() < n) return false;
        out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
        pos_ += n;
        // Text that is not valid UTF-8 fails like text that is cut short, though `out` is filled
        // and pos_ moved by then. Empty text passes.
        return IsValidUtf8(out);
    }
    // Cannot fail: with nothing left it gives an empty result, which is a legal PUBLISH payload.
    Bytes Rest() {
        Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
        pos_ = data_.size();
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void U8(std::uint8_t v) { body_.push_back(v); }
    void U16(std::uint16_t v) {
        body_.push_back(static_cast<std::uint8_t>(v >> 8));
        body_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    void Blob(std::span<const std::uint8_t> b) {
        // The prefix has two bytes, so a blob or text may hold at most 65535 bytes.
        U16(static_cast<std::uint16_t>(b.size()));
        body_.insert(body_.end(), b.begin(), b.end());
    }
    void Text(std::string_view s) {
        U16(static_cast<std::uint16_t>(s.size()));
        body_.insert(body_.end(), s.begin(), s.end());
    }
    // Without a length prefix, so only for the last field of a body, whose end the remaining
    // length gives.
    void Raw(std::span<const std::uint8_t> b) { body_.insert(body_.end(), b.begin(), b.end()); }

    /// The whole frame: fixed header, remaining length, body.
    Bytes Frame(PacketType type, std::uint8_t flags) const {
        Bytes out;
        // Five is the largest fixed header: the type byte and up to four length bytes.
        out.reserve(body_.size() + 5);
        out.push_back(firstByte(type, flags));
        std::size_t n = body_.size();
        // Seven bits per byte, lowest first, with 0x80 set while more follow: 300 gives 44 | 0x80
        // = 0xAC, then 2. The test comes at the end so that an empty body still gets its one
        // length byte, 0.
        do {
            auto digit = static_cast<std::uint8_t>(n % 128);
            n /= 128;
            if (n > 0) digit = static_cast<std::uint8_t>(digit | 0x80);
            out.push_back(digit);
        } while (n > 0);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    Bytes body_;
};

/// The flag nibble each packet type must carry; PUBLISH carries its own flags.
bool flagsValid(PacketType type, std::uint8_t flags) {
    switch (type) {
        // Any nibble passes here; decodePublish refuses the bad combinations.
        case PacketType::Publish:
            return true;
        case PacketType::Pubrel:
        case PacketType::Subscribe:
        case PacketType::Unsubscribe:
            return flags == 0x2;
        default:
            return flags == 0;
    }
}

// Fields are read in their order on the wire, and the flags decide which optional ones are
// present, so neither the reads nor the flag checks before them can be reordered freely.
common::Result<Packet> decodeConnect(Reader& r) {
    Connect c;
    std::string name;
    if (!r.Text(name)) return malformed("CONNECT protocol name");
    if (name != "MQTT" && name != "MQIsdp") return malformed("CONNECT protocol name " + name);
    if (!r.U8(c.protocolLevel)) return malformed("CONNECT protocol level");
    if (name == "MQTT" && c.protocolLevel == 4) {
        c.version = ProtocolVersion::V311;
    } else if (name == "MQIsdp" && c.protocolLevel == 3) {
        c.version = ProtocolVersion::V31;
    } else {
        // A name we know with a level we do not speak: the caller answers with return code 1.
        c.version = ProtocolVersion::Unsupported;
        // The rest stays unread, since its layout depends on the level. Only the level and version
        // are meaningful in this result, so a caller must check the version before using other
        // fields.
        return Packet{std::move(c)};
    }
    std::uint8_t flags = 0;
    if (!r.U8(flags)) return malformed("CONNECT flags");
    if ((flags & 0x01) != 0) return malformed("CONNECT reserved flag");
    c.cleanSession = (flags & 0x02) != 0;
    const bool willFlag = (flags & 0x04) != 0;
    // Bits 3 and 4. Flags 0x2E, for example, mean clean session, a will of QoS 1 and will retain.
    const auto willQos = static_cast<std::uint8_t>((flags >> 3) & 0x3);
    const bool willRetain = (flags & 0x20) != 0;
    const bool passwordFlag = (flags & 0x40) != 0;
    const bool usernameFlag = (flags & 0x80) != 0;
    if (willQos == 3) return malformed("CONNECT will QoS 3");
    if (!willFlag && (willQos != 0 || willRetain))
        return malformed("CONNECT will flags without will");
    if (passwordFlag && !usernameFlag) return malformed("CONNECT password without user name");
    if (!r.U16(c.keepAlive)) return malformed("CONNECT keep-alive");
    // May be empty or of any length here: whether such an identifier is accepted depends on
    // version and clean session, and Dispatcher::OnConnect answers that with a return code.
    if (!r.Text(c.clientId)) return malformed("CONNECT client identifier");
    if (willFlag) {
        Will w;
        w.qos = willQos;
        w.retain = willRetain;
        if (!r.Text(w.topic) || !IsValidTopicName(w.topic)) return malformed("CONNECT will topic");
        if (!r.Blob(w.payload)) return malformed("CONNECT will message");
        c.will = std::move(w);
    }
    if (usernameFlag) {
        std::string user;
        if (!r.Text(user)) return malformed("CONNECT user name");
        c.username = std::move(user);
    }
    if (passwordFlag) {
        // Read as a blob because a password is binary data and need not be UTF-8.
        Bytes pw;
        if (!r.Blob(pw)) return malformed("CONNECT password");
        c.password = std::move(pw);
    }
    if (!r.AtEnd()) return malformed("CONNECT trailing bytes");
    return Packet{std::move(c)};
}

common::Result<Packet> decodePublish(std::uint8_t flags, Reader& r) {
    Publish p;
    p.retain = (flags & 0x1) != 0;
    p.qos = static_cast<std::uint8_t>((flags >> 1) & 0x3);
    p.dup = (flags & 0x8) != 0;
    if (p.qos == 3) return malformed("PUBLISH QoS 3");
    if (p.qos == 0 && p.dup) return malformed("PUBLISH QoS 0 with DUP");
    if (!r.Text(p.topic) || !IsValidTopicName(p.topic)) return malformed("PUBLISH topic name");
    // A QoS 0 PUBLISH has no identifier on the wire; reading one would eat the first two bytes of
    // its payload.
    if (p.qos > 0) {
        if (!r.U16(p.packetId)) return malformed("PUBLISH packet identifier");
        if (p.packetId == 0) return malformed("PUBLISH packet identifier 0");
    }
    p.payload = r.Rest();
    return Packet{std::move(p)};
}

common::Result<Packet> decodeSubscribe(Reader& r) {
    Subscribe s;
    if (!r.U16(s.packetId) || s.packetId == 0) return malformed("SUBSCRIBE packet identifier");
    while (!r.AtEnd()) {
        Subscription sub;
        // Only the encoding is checked. Dispatcher::OnSubscribe answers an invalid filter with a
        // failure code, so the other filters of the packet still count.
        if (!r.Text(sub.filter)) return malformed("SUBSCRIBE topic filter");
        if (!r.U8(sub.qos)) return malformed("SUBSCRIBE requested QoS");
        // Compares the whole byte, so a set reserved bit such as 0x04 is refused too.
        if (sub.qos > 2) return malformed("SUBSCRIBE requested QoS byte");
        s.subscriptions.push_back(std::move(sub));
    }
    if (s.subscriptions.empty()) return malformed("SUBSCRIBE without topic filter");
    return Packet{std::move(s)};
}

common::Result<Packet> decodeSuback(Reader& r) {
    Suback s;
    if (!r.U16(s.packetId)) return malformed("SUBACK packet identifier");
    // One code per requested filter; their number cannot be compared with the request, which is
    // not known here.
    s.codes = r.Rest();
    if (s.codes.empty()) return malformed("SUBACK without return code");
    for (auto c : s.codes) {
        if (c > 2 && c != kSubackFailure) return malformed("SUBACK return code");
    }
    return Packet{std::move(s)};
}

common::Result<Packet> decodeUnsubscribe(Reader& r) {
    Unsubscribe u;
    if (!r.U16(u.packetId) || u.packetId == 0) return malformed("UNSUBSCRIBE packet identifier");
    while (!r.AtEnd()) {
        std::string f;
        if (!r.Text(f)) return malformed("UNSUBSCRIBE topic filter");
        u.filters.push_back(std::move(f));
    }
    if (u.filters.empty()) return malformed("UNSUBSCRIBE without topic filter");
    return Packet{std::move(u)};
}

common::Result<Packet> decodeConnack(Reader& r) {
    std::uint8_t ackFlags = 0;
    std::uint8_t code = 0;
    if (!r.U8(ackFlags) || !r.U8(code) || !r.AtEnd()) return malformed("CONNACK length");
    // Bit 0 is session present; the other seven are reserved.
    if ((ackFlags & 0xFE) != 0) return malformed("CONNACK flags");
    // Checked before the cast, so that the enum holds only the codes 0 to 5.
    if (code > 5) return malformed("CONNACK return code");
    return Packet{Connack{(ackFlags & 1) != 0, static_cast<ConnackCode>(code)}};
}

}  // namespace

// Rebuilds each code point from its bytes, because overlong forms and surrogates show only in the
// value. U+0000 is refused as well, as MQTT forbids it in strings; empty text is valid.
bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The leading bits give the sequence length. A continuation byte in first place, or 0xF8
        // and above, matches no case and is refused.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Must come before the loop, which reads len - 1 bytes past i.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 =
            // 0xE9.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // The smallest code point that needs this many bytes. 0xC0 0xAF decodes to 0x2F, below
        // 0x80, and is refused as a longer spelling of "/".
        const std::uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Consumes nothing, so it can be called again on the same bytes once more have arrived. The header
// is fully set only for Complete and TooLarge, and for Incomplete when just body bytes are
// lacking.
FrameScan ScanFrame(std::span<const std::uint8_t> buf, std::size_t maxRemainingLength) {
    FrameScan scan;
    if (buf.empty()) return scan;
    const auto typeBits = static_cast<std::uint8_t>(buf[0] >> 4);
    if (typeBits == 0 || typeBits == 15) {
        scan.state = FrameState::Malformed;
        return scan;
    }
    scan.header.type = static_cast<PacketType>(typeBits);
    scan.header.flags = static_cast<std::uint8_t>(buf[0] & 0x0F);
    std::size_t value = 0;
    std::size_t multiplier = 1;
    for (std::size_t i = 1;; ++i) {
        // Tested before the end of the buffer: four length bytes that all announce another are
        // malformed at once, with no wait for a fifth.
        if (i > 4) {
            scan.state = FrameState::Malformed;
            return scan;
        }
        if (i >= buf.size()) return scan;  // Incomplete
        const std::uint8_t digit = buf[i];
        // The reverse of the encoding: 0xAC 0x02 gives 44 + 2 * 128 = 300.
        value += (digit & 0x7Fu) * multiplier;
        multiplier *= 128;
        if ((digit & 0x80) == 0) {
            scan.header.headerSize = i + 1;
            break;
        }
    }
    scan.header.remainingLength = value;
    // Decided from the header alone, so an oversized packet is reported before its body has to be
    // buffered.
    if (value > maxRemainingLength) {
        scan.state = FrameState::TooLarge;
        return scan;
    }
    // The header was read from the buffer, so the subtraction cannot wrap. Bytes after the packet
    // are allowed; they belong to the next one.
    if (buf.size() - scan.header.headerSize >= value) scan.state = FrameState::Complete;
    return scan;
}

// `body` must be exactly the bytes after the fixed header, without any of the next packet.
common::Result<Packet> Decode(const FixedHeader& header, std::span<const std::uint8_t> body) {
    if (body.size() != header.remainingLength) return malformed("length mismatch");
    if (!flagsValid(header.type, header.flags)) return malformed("fixed header flags");
    Reader r(body);
    switch (header.type) {
        case PacketType::Connect:
            return decodeConnect(r);
        case PacketType::Connack:
            return decodeConnack(r);
        case PacketType::Publish:
            return decodePublish(header.flags, r);
        case PacketType::Puback:
        case PacketType::Pubrec:
        case PacketType::Pubrel:
        case PacketType::Pubcomp:
        case PacketType::Unsuback: {
            // These five share one layout, a lone identifier, so the type is carried along to tell
            // them apart.
            PacketIdOnly p{header.type, 0};
            if (!r.U16(p.packetId) || !r.AtEnd()) return malformed("acknowledgement length");
            if (p.packetId == 0) return malformed("acknowledgement packet identifier 0");
            return Packet{p};
        }
        case PacketType::Subscribe:
            return decodeSubscribe(r);
        case PacketType::Suback:
            return decodeSuback(r);
        case PacketType::Unsubscribe:
            return decodeUnsubscribe(r);
        case PacketType::Pingreq:
        case PacketType::Pingresp:
        case PacketType::Disconnect:
            if (!r.AtEnd()) return malformed("body on an empty packet");
            return Packet{EmptyPacket{header.type}};
    }
    // Reached only by a type value that matches no case above.
    return malformed("packet type");
}

common::Result<Packet> DecodeFrame(std::span<const std::uint8_t> frame) {
    const FrameScan scan = ScanFrame(frame, kMaxRemainingLength);
    if (scan.state != FrameState::Complete) return malformed("incomplete or invalid frame");
    // ScanFrame accepts following bytes, this function does not: the span must hold one packet and
    // nothing else.
    if (frame.size() != scan.header.headerSize + scan.header.remainingLength)
        return malformed("bytes after the frame");
    return Decode(scan.header, frame.subspan(scan.header.headerSize));
}

Bytes Encode(const Connect& p) {
    Writer w;
    const bool v31 = p.version == ProtocolVersion::V31;
    w.Text(v31 ? "MQIsdp" : "MQTT");
    // An unsupported version sends the raw level under the name "MQTT", so that such a CONNECT can
    // be produced as well.
    w.U8(p.version == ProtocolVersion::Unsupported ? p.protocolLevel
                                                   : static_cast<std::uint8_t>(p.version));
    std::uint8_t flags = 0;
    if (p.cleanSession) flags |= 0x02;
    if (p.will) {
        // A retained will of QoS 1 sets 0x04 | 0x08 | 0x20 = 0x2C. Without a will these bits stay
        // 0, as decodeConnect demands.
        flags = static_cast<std::uint8_t>(flags | 0x04 | ((p.will->qos & 0x3) << 3) |
                                          (p.will->retain ? 0x20 : 0));
    }
    if (p.password) flags |= 0x40;
    if (p.username) flags |= 0x80;
    w.U8(flags);
    w.U16(p.keepAlive);
    w.Text(p.clientId);
    // The same order as in decodeConnect; each field is written exactly when its flag was set
    // above.
    if (p.will) {
        w.Text(p.will->topic);
        w.Blob(p.will->payload);
    }
    if (p.username) w.Text(*p.username);
    if (p.password) w.Blob(*p.password);
    return w.Frame(PacketType::Connect, 0);
}

Bytes Encode(const Connack& p) {
    Writer w;
    w.U8(p.sessionPresent ? 1 : 0);
    w.U8(static_cast<std::uint8_t>(p.code));
    return w.Frame(PacketType::Connack, 0);
}

Bytes Encode(const Publish& p) {
    Writer w;
    w.Text(p.topic);
    if (p.qos > 0) w.U16(p.packetId);
    w.Raw(p.payload);
    const auto flags =
        static_cast<std::uint8_t>((p.dup ? 0x8 : 0) | ((p.qos & 0x3) << 1) | (p.retain ? 0x1 : 0));
    return w.Frame(PacketType::Publish, flags);
}

// Gives the bytes Encode(Publish) would give, but needs no Publish and no separate body buffer, so
// the payload is copied just once. `packetId` is ignored for QoS 0.
Bytes EncodePublish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos,
                    bool retain, bool dup, std::uint16_t packetId) {
    // Topic length, topic, identifier if any, payload: topic "a/b" with 5 bytes at QoS 1 makes 2 +
    // 3 + 2 + 5 = 12.
    std::size_t n = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
    Bytes out;
    // Before the loop below, which divides n down to 0.
    out.reserve(n + 5);
    out.push_back(firstByte(
        PacketType::Publish,
        static_cast<std::uint8_t>((dup ? 0x8 : 0) | ((qos & 0x3) << 1) | (retain ? 0x1 : 0))));
    do {
        auto digit = static_cast<std::uint8_t>(n % 128);
        n /= 128;
        if (n > 0) digit = static_cast<std::uint8_t>(digit | 0x80);
        out.push_back(digit);
    } while (n > 0);
    out.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(topic.size() & 0xFF));
    out.insert(out.end(), topic.begin(), topic.end());
    if (qos > 0) {
        out.push_back(static_cast<std::uint8_t>(packetId >> 8));
        out.push_back(static_cast<std::uint8_t>(packetId & 0xFF));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Encode(const PacketIdOnly& p) {
    Writer w;
    w.U16(p.packetId);
    // PUBREL alone of these types carries flags 0x2; flagsValid refuses it otherwise.
    return w.Frame(p.type, p.type == PacketType::Pubrel ? 0x2 : 0);
}

Bytes Encode(const Subscribe& p) {
    Writer w;
    w.U16(p.packetId);
    for (const auto& s : p.subscriptions) {
        w.Text(s.filter);
        w.U8(s.qos);
    }
    return w.Frame(PacketType::Subscribe, 0x2);
}

Bytes Encode(const Suback& p) {
    Writer w;
    w.U16(p.packetId);
    w.Raw(p.codes);
    return w.Frame(PacketType::Suback, 0);
}

Bytes Encode(const Unsubscribe& p) {
    Writer w;
    w.U16(p.packetId);
    for (const auto& f : p.filters) w.Text(f);
    return w.Frame(PacketType::Unsubscribe, 0x2);
}

// Two bytes in all, the type and a remaining length of 0.
Bytes Encode(const EmptyPacket& p) { return Writer{}.Frame(p.type, 0); }

Bytes Encode(const Packet& p) {
    // Picks the overload for the type held. A type added to Packet needs its own Encode: without
    // one the value could convert back to a Packet and this function would call itself.
    return std::visit([](const auto& v) { return Encode(v); }, p);
}

}  // namespace mqtt
