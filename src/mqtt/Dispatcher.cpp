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
      sessions_(SessionStore::Limits{options.maxKeptSessions, options.maxQueuedMessages,
                                     options.maxQueuedBytes, options.maxAbsentQueueBytes},
                [this](Session& s) { router_.RemoveAll(&s); }),
      retained_(options.maxRetainedMessages, options.maxRetainedBytes) {}

void Dispatcher::Clear() {
    sessions_.Clear();
    router_.Clear();
}

void Dispatcher::AddStats(BrokerStats& st) const {
    st.sessions = sessions_.Size();
    st.subscriptions = router_.Count();
    st.retained = retained_.Size();
    st.retainedBytes = retained_.HeldBytes();
    st.queuedMessages = sessions_.QueuedMessages();
    st.sessionBytes = sessions_.HeldBytes();
    st.absentBytes = sessions_.AbsentBytes();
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
    // The retained messages follow as the client takes them, never more at once than its
    // bound, and none is dropped.
    for (std::size_t i = 0; i < sub.subscriptions.size(); ++i) {
        if (ack.codes[i] == kSubackFailure) continue;
        s.RetainedToSend().push_back({sub.subscriptions[i].filter, ack.codes[i], std::nullopt});
    }
    pump(s);
}

void Dispatcher::OnUnsubscribe(Connection& conn, const Unsubscribe& u) {
    Session& s = *conn.GetSession();
    for (const auto& f : u.filters) router_.Unsubscribe(&s, f);
    conn.Send(Encode(PacketIdOnly{PacketType::Unsuback, u.packetId}));
}

void Dispatcher::OnClosed(Connection& conn, std::optional<Will> will) {
    if (Session* s = conn.GetSession(); s && s->Conn() == &conn) {
        const std::string id = s->ClientId();
        const auto& o = host_.Options();
        const auto detached = sessions_.Detach(*s, Session::Clock::now());
        if (detached.trimmed > 0) {
            host_.Warn("mqtt: client \"" + id + "\" left: " + std::to_string(detached.trimmed) +
                       " queued messages dropped: " + std::to_string(o.maxQueuedMessages) +
                       " messages and " + std::to_string(o.maxQueuedBytes) +
                       " bytes are kept at most for an absent client, " +
                       std::to_string(o.maxAbsentQueueBytes) + " bytes for all");
        }
        for (const auto& [evicted, why] : detached.evicted) {
            host_.Warn("mqtt: session of client \"" + evicted + "\" discarded: " +
                       (why == SessionStore::Evicted::TooMany
                            ? std::to_string(o.maxKeptSessions) +
                                  " sessions of absent clients are kept at most"
                            : std::to_string(o.maxAbsentQueueBytes) +
                                  " bytes of messages for absent clients are kept at most"));
        }
    }
    if (will) {
        Message msg{std::move(will->topic), std::make_shared<const Bytes>(std::move(will->payload)),
                    will->qos, will->retain};
        route(msg, nullptr);
    }
}

void Dispatcher::OnDrained(Connection& conn) {
    Session* s = conn.GetSession();
    if (s && s->Conn() == &conn && (s->Queued() > 0 || !s->RetainedToSend().empty())) pump(*s);
}

void Dispatcher::route(const Message& msg, Connection* publisher) {
    if (msg.retain) {
        switch (retained_.Set(msg)) {
            case RetainedStore::SetResult::TooMany:
                host_.Warn("mqtt: retained message to " + msg.topic +
                           " not kept: " + std::to_string(host_.Options().maxRetainedMessages) +
                           " retained messages are kept at most");
                break;
            case RetainedStore::SetResult::TooLarge:
                host_.Warn("mqtt: retained message to " + msg.topic +
                           " not kept: " + std::to_string(host_.Options().maxRetainedBytes) +
                           " bytes of retained messages are kept at most");
                break;
            case RetainedStore::SetResult::Stored:
            case RetainedStore::SetResult::Cleared:
                break;
        }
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
    if (msg.qos > 0) {
        enqueue(s, std::move(msg), conn, publisher);
        return;
    }
    // Not kept for absent clients. A client that keeps reading holds its publisher back for a
    // while when it falls behind; one that does not loses what is over its bound.
    if (!conn) return;
    if (!qos0Frame) {
        qos0Frame = std::make_shared<const Bytes>(
            EncodePublish(msg.topic, *msg.payload, 0, false, false, 0));
    }
    conn->SendQos0(qos0Frame, msg.topic, publisher);
}

void Dispatcher::enqueue(Session& s, Message msg, Connection* conn, Connection* publisher) {
    const auto& o = host_.Options();
    if (!conn) {
        switch (sessions_.EnqueueAbsent(s, msg)) {
            case SessionStore::Queued::Yes:
                break;
            case SessionStore::Queued::SessionFull:
                host_.Warn("mqtt: queue of absent client \"" + s.ClientId() +
                           "\" is full: message to " + msg.topic + " dropped");
                break;
            case SessionStore::Queued::BudgetFull:
                host_.Warn("mqtt: queues of absent clients are full (" +
                           std::to_string(o.maxAbsentQueueBytes) + " bytes): message to " +
                           msg.topic + " for client \"" + s.ClientId() + "\" dropped");
                break;
        }
        return;
    }
    // A connected client's queue holds back its publishers at its bound, the client itself
    // included, so that it stops growing. Only many publishers at once, each held after one
    // more message, take it further: twice the bound is where that stops too.
    if (s.Queued() >= 2 * o.maxQueuedMessages ||
        s.HeldBytes() + MessageBytes(msg) > 2 * o.maxQueuedBytes) {
        host_.Warn("mqtt: queue of client \"" + s.ClientId() + "\" is full: message to " +
                   msg.topic + " dropped");
        return;
    }
    s.Enqueue(std::move(msg));
    pump(s);
    conn->UpdateCongestion();
    if (publisher) conn->HoldBack(*publisher);
}

/// Writes what waits for the session's client while it has room: messages moving into the
/// window, then retained messages of its new subscriptions.
void Dispatcher::pump(Session& s) {
    Connection* conn = s.Conn() && !s.Conn()->Closed() ? s.Conn() : nullptr;
    if (!conn) return;
    while (conn->HasRoom()) {
        packets_.clear();
        s.Fill(packets_, 1);
        if (!packets_.empty()) {
            conn->Send(std::move(packets_.front()));
            continue;
        }
        if (!feedRetained(s, *conn)) break;
    }
    conn->UpdateCongestion();
}

/// Hands one retained message of the oldest pending subscription to the client; false when
/// none is to go now (none left, or QoS 1/2 ones wait for the window).
bool Dispatcher::feedRetained(Session& s, Connection& conn) {
    auto& pending = s.RetainedToSend();
    while (!pending.empty()) {
        auto& cursor = pending.front();
        // QoS 1/2 messages go into the queue only as the window takes them.
        if (cursor.qos > 0 && s.Queued() > 0) return false;
        auto msg = retained_.Next(cursor.filter, cursor.after);
        if (!msg) {
            pending.pop_front();
            continue;
        }
        msg->qos = std::min(msg->qos, cursor.qos);
        msg->retain = true;
        if (msg->qos == 0) {
            conn.Send(EncodePublish(msg->topic, *msg->payload, 0, true, false, 0));
        } else {
            s.Enqueue(std::move(*msg));
        }
        return true;
    }
    return false;
}

}  // namespace mqtt
