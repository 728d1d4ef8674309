#include "Dispatcher.h"

#include <algorithm>
#include <utility>

#include "mqtt/Topic.h"

namespace mqtt {
namespace {

/// Identifiers longer than this are refused under MQTT 3.1.
constexpr std::size_t kMaxClientIdV31 = 23;

}  // namespace

Dispatcher::Dispatcher(ConnectionHost& host, const BrokerOptions& options)
    : host_(host),
      sessions_(options.maxKeptSessions, [this](Session& s) { router_.RemoveAll(&s); }),
      retained_(options.maxRetainedMessages) {}

void Dispatcher::Clear() {
    sessions_.Clear();
    router_.Clear();
}

void Dispatcher::AddStats(BrokerStats& st) const {
    st.sessions = sessions_.Size();
    st.subscriptions = router_.Count();
    st.retained = retained_.Size();
    st.queuedMessages = sessions_.Queued();
}

void Dispatcher::OnConnect(const std::shared_ptr<Connection>& conn, Connect c) {
    auto refuse = [&](ConnackCode code, const std::string& why) {
        conn->Send(Encode(Connack{false, code}));
        conn->FinishAfterWrite("refused: " + why, host_.Options().connectTimeout);
    };
    if (c.version == ProtocolVersion::Unsupported) {
        refuse(ConnackCode::UnacceptableProtocolVersion,
               "protocol level " + std::to_string(c.protocolLevel));
        return;
    }
    if (c.version == ProtocolVersion::V31) {
        if (c.clientId.empty() || c.clientId.size() > kMaxClientIdV31) {
            refuse(ConnackCode::IdentifierRejected, "MQTT 3.1 client identifier length");
            return;
        }
    } else if (c.clientId.empty()) {
        if (!c.cleanSession) {
            refuse(ConnackCode::IdentifierRejected,
                   "empty client identifier without clean session");
            return;
        }
        c.clientId = sessions_.UniqueClientId();
    }

    // A new connection with a known identifier takes the session over.
    if (Session* old = sessions_.Find(c.clientId); old && old->Conn()) {
        old->Conn()->Close("taken over by a new connection", true);
    }
    auto [session, present] = sessions_.Open(c.clientId, c.cleanSession);
    session->SetConn(conn.get());
    conn->Accept(c, session);
    // MQTT 3.1 has no session-present flag: that byte is reserved there.
    conn->Send(
        Encode(Connack{present && c.version == ProtocolVersion::V311, ConnackCode::Accepted}));

    // Resume what a persistent session had in flight, then what waited for it.
    packets_.clear();
    session->Resume(packets_);
    for (auto& p : packets_) conn->Send(std::move(p));
    pump(*session);
}

void Dispatcher::OnPublish(Connection& conn, Publish p) {
    Session& s = *conn.GetSession();
    Message msg{std::move(p.topic), std::make_shared<const Bytes>(std::move(p.payload)), p.qos,
                p.retain};
    if (p.qos == 2) {
        // Delivered once on first receipt; a resent PUBLISH with the same identifier before
        // PUBREL is only acknowledged again.
        if (s.ReceiveQos2(p.packetId)) route(msg, &conn);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubrec, p.packetId}));
        return;
    }
    route(msg, &conn);
    if (p.qos == 1) conn.Send(Encode(PacketIdOnly{PacketType::Puback, p.packetId}));
}

void Dispatcher::OnAck(Connection& conn, const PacketIdOnly& ack) {
    Session& s = *conn.GetSession();
    if (ack.type == PacketType::Pubrel) {
        s.Release(ack.packetId);
        conn.Send(Encode(PacketIdOnly{PacketType::Pubcomp, ack.packetId}));
        return;
    }
    switch (s.OnAck(ack.type, ack.packetId)) {
        case Session::AckOutcome::Ignored:
            return;
        case Session::AckOutcome::SendPubrel:
            conn.Send(Encode(PacketIdOnly{PacketType::Pubrel, ack.packetId}));
            return;
        case Session::AckOutcome::Completed:
            pump(s);
            return;
    }
}

void Dispatcher::OnSubscribe(Connection& conn, const Subscribe& sub) {
    Session& s = *conn.GetSession();
    Suback ack{sub.packetId, {}};
    for (const auto& entry : sub.subscriptions) {
        if (!IsValidTopicFilter(entry.filter)) {
            ack.codes.push_back(kSubackFailure);
            continue;
        }
        router_.Subscribe(&s, entry.filter, entry.qos);
        ack.codes.push_back(entry.qos);
    }
    conn.Send(Encode(ack));
    for (std::size_t i = 0; i < sub.subscriptions.size(); ++i) {
        if (ack.codes[i] == kSubackFailure) continue;
        for (auto& msg : retained_.Match(sub.subscriptions[i].filter)) {
            msg.qos = std::min(msg.qos, ack.codes[i]);
            msg.retain = true;
            Frame none;
            deliver(s, std::move(msg), nullptr, none);
        }
    }
}

void Dispatcher::OnUnsubscribe(Connection& conn, const Unsubscribe& u) {
    Session& s = *conn.GetSession();
    for (const auto& f : u.filters) router_.Unsubscribe(&s, f);
    conn.Send(Encode(PacketIdOnly{PacketType::Unsuback, u.packetId}));
}

void Dispatcher::OnClosed(Connection& conn, std::optional<Will> will) {
    if (Session* s = conn.GetSession(); s && s->Conn() == &conn) {
        const auto evicted = sessions_.Detach(*s, Session::Clock::now());
        if (!evicted.empty()) {
            host_.Warn("mqtt: session of client \"" + evicted +
                       "\" discarded: " + std::to_string(host_.Options().maxKeptSessions) +
                       " sessions of absent clients are kept at most");
        }
    }
    if (will) {
        Message msg{std::move(will->topic), std::make_shared<const Bytes>(std::move(will->payload)),
                    will->qos, will->retain};
        route(msg, nullptr);
    }
}

void Dispatcher::route(const Message& msg, Connection* publisher) {
    if (msg.retain && retained_.Set(msg) == RetainedStore::SetResult::NotKept) {
        host_.Warn("mqtt: retained message to " + msg.topic +
                   " not kept: " + std::to_string(host_.Options().maxRetainedMessages) +
                   " retained messages are kept at most");
    }
    // Delivering may close connections, which may route a will: this call's matches are its own.
    std::vector<Router::Match> matches;
    matches.swap(matches_);
    router_.Route(msg.topic, matches);
    Frame qos0Frame;  // encoded once for every QoS 0 delivery of this message
    for (const auto& m : matches) {
        Message copy = msg;
        copy.qos = std::min(msg.qos, m.qos);
        copy.retain = false;  // the flag is kept only for deliveries made at subscription time
        deliver(*m.session, std::move(copy), publisher, qos0Frame);
    }
    matches.swap(matches_);
}

void Dispatcher::deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame) {
    Connection* conn = s.Conn() && !s.Conn()->Closed() ? s.Conn() : nullptr;
    if (msg.qos == 0) {
        // Not kept for absent clients, and dropped for a client over its bound: at most once
        // by definition, so it never holds back its publisher.
        if (!conn) return;
        if (msg.retain) {
            conn->SendDroppable(std::make_shared<const Bytes>(
                                    EncodePublish(msg.topic, *msg.payload, 0, true, false, 0)),
                                msg.topic);
        } else {
            if (!qos0Frame) {
                qos0Frame = std::make_shared<const Bytes>(
                    EncodePublish(msg.topic, *msg.payload, 0, false, false, 0));
            }
            conn->SendDroppable(qos0Frame, msg.topic);
        }
        return;
    }
    // A connected client's queue is not cut: over its bound it holds back its publishers
    // instead, and the queue stops growing. Only a session whose client is away drops.
    if (!s.Accepts(conn != nullptr, host_.Options().maxQueuedMessages)) {
        host_.Warn("mqtt: queue of absent client \"" + s.ClientId() + "\" is full: message to " +
                   msg.topic + " dropped");
        return;
    }
    s.Enqueue(std::move(msg));
    pump(s);
    if (!conn) return;
    conn->UpdateCongestion();
    if (publisher) conn->HoldBack(*publisher);
}

void Dispatcher::pump(Session& s) {
    if (s.Conn() && !s.Conn()->Closed()) {
        std::vector<Bytes> packets;
        packets.swap(packets_);
        packets.clear();
        s.Fill(packets);
        for (auto& p : packets) s.Conn()->Send(std::move(p));
        packets.swap(packets_);
    }
    if (s.Conn()) s.Conn()->UpdateCongestion();
}

}  // namespace mqtt
