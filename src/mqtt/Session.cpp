/*
 * Delivers QoS 1/2 messages to one client through a bounded window. Fill takes messages from the
 * front of the queue, gives each a packet identifier and encodes it; OnAck matches the client's
 * answers to those identifiers and frees places, which a later Fill can use. Resume repeats what
 * is still unacknowledged, and Trim shortens only the queue. Queue and window share bytes_, which
 * falls only when a message is completed or dropped.
 */
#include "Session.h"

#include <algorithm>

namespace mqtt {

Session::AckOutcome Session::OnAck(PacketType type, std::uint16_t packetId) {
    auto it = std::find_if(inflight_.begin(), inflight_.end(),
                           [&](const Outgoing& o) { return o.packetId == packetId; });
    if (it == inflight_.end()) return AckOutcome::Ignored;  // late or duplicate
    switch (type) {
        case PacketType::Puback:
            if (it->msg.qos != 1) return AckOutcome::Ignored;
            bytes_ -= MessageBytes(it->msg);
            inflight_.erase(it);
            return AckOutcome::Completed;
        case PacketType::Pubrec:
            if (it->msg.qos != 2) return AckOutcome::Ignored;
            // The entry keeps its place in the window until PUBCOMP, and a repeated PUBREC gets a
            // PUBREL again.
            it->released = true;
            return AckOutcome::SendPubrel;
        case PacketType::Pubcomp:
            if (!it->released) return AckOutcome::Ignored;
            bytes_ -= MessageBytes(it->msg);
            inflight_.erase(it);
            return AckOutcome::Completed;
        default:
            return AckOutcome::Ignored;
    }
}

void Session::Fill(std::vector<Bytes>& out, std::size_t max) {
    for (std::size_t n = 0; n < max && inflight_.size() < kInflightWindow && !queued_.empty();
         ++n) {
        // bytes_ stays as it is, since it covers the window too. With 60 in flight and 10 queued,
        // the default max moves 4.
        Outgoing o{nextPacketId(), std::move(queued_.front()), false};
        queued_.pop_front();
        inflight_.push_back(std::move(o));
        out.push_back(encode(inflight_.back(), false));
    }
}

std::size_t Session::Trim(std::size_t maxCount, std::size_t maxBytes) {
    std::size_t dropped = 0;
    while (!queued_.empty() && (queued_.size() > maxCount || bytes_ > maxBytes)) {
        bytes_ -= MessageBytes(queued_.back());
        queued_.pop_back();
        ++dropped;
    }
    return dropped;
}

void Session::Resume(std::vector<Bytes>& out) const {
    for (const auto& o : inflight_) {
        out.push_back(o.released ? Encode(PacketIdOnly{PacketType::Pubrel, o.packetId})
                                 : encode(o, true));
    }
}

Bytes Session::encode(const Outgoing& o, bool dup) {
    return EncodePublish(o.msg.topic, *o.msg.payload, o.msg.qos, o.msg.retain, dup, o.packetId);
}

std::uint16_t Session::nextPacketId() {
    // The window keeps far fewer than 65535 identifiers in use, so this ends quickly.
    for (;;) {
        ++lastPacketId_;
        // Zero is not a valid MQTT packet identifier, so 65535 is followed by 1.
        if (lastPacketId_ == 0) continue;
        const auto id = lastPacketId_;
        if (std::none_of(inflight_.begin(), inflight_.end(),
                         [id](const Outgoing& o) { return o.packetId == id; })) {
            return id;
        }
    }
}

}  // namespace mqtt
