#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/Packet.h"

namespace mqtt {

class Connection;

/// One application message as the broker routes it.
struct Message {
    std::string topic;
    std::shared_ptr<const Bytes> payload;
    std::uint8_t qos = 0;
    bool retain = false;
};

/// What a message held for a client counts against its bounds: its topic and payload.
inline std::size_t MessageBytes(const Message& m) { return m.topic.size() + m.payload->size(); }

/// Where a subscription's retained messages stand while they are handed out a few at a time,
/// as the client takes them: the filter and its granted QoS, and the last topic looked at.
struct RetainedCursor {
    std::string filter;
    std::uint8_t qos = 0;
    std::optional<std::string> after;  // none: from the first topic
};

/// A QoS 1/2 message sent to a client and not yet fully acknowledged.
struct Outgoing {
    std::uint16_t packetId = 0;
    Message msg;            // qos is the delivery QoS
    bool released = false;  // QoS 2: PUBREC received, PUBREL sent
};

/// Unacknowledged QoS 1/2 messages in flight towards one client; more wait in the queue.
inline constexpr std::size_t kInflightWindow = 64;

/// What the broker keeps per client identifier, and the QoS 1/2 exchanges in both directions.
/// A clean session lives as long as its connection; a persistent one (clean session 0) stays
/// while the broker runs. It knows nothing of sockets: the packets it decides on are handed
/// back to the caller, which writes them to the client.
///
/// Used on the broker thread only.
class Session {
public:
    using Clock = std::chrono::steady_clock;

    Session(std::string clientId, bool clean) : clientId_(std::move(clientId)), clean_(clean) {}

    const std::string& ClientId() const { return clientId_; }
    bool Clean() const { return clean_; }
    void SetClean(bool clean) { clean_ = clean; }

    /// The connection that holds the session, if any. Only stored here, never used.
    Connection* Conn() const { return conn_; }
    void SetConn(Connection* conn) { conn_ = conn; }
    /// When its client went away (persistent sessions).
    Clock::time_point LeftAt() const { return leftAt_; }
    void SetLeftAt(Clock::time_point at) { leftAt_ = at; }

    // From the client: QoS 2 PUBLISH and PUBREL. The PUBREC and PUBCOMP are the caller's.

    /// A QoS 2 PUBLISH arrived: true the first time for `packetId` (the message is to be
    /// routed), false for a resend before its PUBREL (only acknowledged again).
    bool ReceiveQos2(std::uint16_t packetId) { return incomingQos2_.insert(packetId).second; }
    /// PUBREL arrived: the identifier is free for a new message.
    void Release(std::uint16_t packetId) { incomingQos2_.erase(packetId); }

    // To the client: QoS 1/2 deliveries.

    enum class AckOutcome {
        Ignored,     // late, duplicate or of the wrong kind for the message
        SendPubrel,  // PUBREC of a QoS 2 message: answer with PUBREL
        Completed,   // the message is done: the window has room again
    };
    /// PUBACK, PUBREC or PUBCOMP for a message sent to the client.
    AckOutcome OnAck(PacketType type, std::uint16_t packetId);

    /// Queues a QoS 1/2 message behind the others.
    void Enqueue(Message msg) {
        bytes_ += MessageBytes(msg);
        queued_.push_back(std::move(msg));
    }
    /// Drops the newest queued messages until at most `maxCount` are queued and the session
    /// holds at most `maxBytes` (if the window alone holds more, the queue is emptied).
    /// Returns how many went.
    std::size_t Trim(std::size_t maxCount, std::size_t maxBytes);

    /// Moves queued messages into the window while it has room, at most `max`, appending
    /// their PUBLISH packets to `out`. Only while a client is connected.
    void Fill(std::vector<Bytes>& out, std::size_t max = kInflightWindow);

    /// What a client that resumes the session gets before anything new: a PUBREL for each
    /// message whose PUBREC came, the PUBLISH again with DUP for the others.
    void Resume(std::vector<Bytes>& out) const;

    std::size_t Queued() const { return queued_.size(); }
    std::size_t InFlight() const { return inflight_.size(); }
    /// Bytes (MessageBytes) of the messages queued and in the window.
    std::size_t HeldBytes() const { return bytes_; }

    /// Whether the session of an absent client is counted in the store's budget.
    bool Absent() const { return absent_; }
    void SetAbsent(bool absent) { absent_ = absent; }

    /// The retained messages still to be handed out for its subscriptions, oldest first.
    std::deque<RetainedCursor>& RetainedToSend() { return retainedToSend_; }

private:
    std::uint16_t nextPacketId();
    static Bytes encode(const Outgoing& o, bool dup);

    const std::string clientId_;
    bool clean_;
    std::vector<Outgoing> inflight_;        // in send order
    std::deque<Message> queued_;            // delivery QoS in msg.qos
    std::set<std::uint16_t> incomingQos2_;  // PUBLISH QoS 2 received, PUBREL pending
    std::deque<RetainedCursor> retainedToSend_;
    std::size_t bytes_ = 0;  // MessageBytes of queued_ and inflight_
    std::uint16_t lastPacketId_ = 0;
    Connection* conn_ = nullptr;
    bool absent_ = false;
    Clock::time_point leftAt_;
};

}  // namespace mqtt
