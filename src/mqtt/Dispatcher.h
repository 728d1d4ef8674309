#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Connection.h"
#include "RetainedStore.h"
#include "Router.h"
#include "Session.h"
#include "SessionStore.h"
#include "mqtt/Broker.h"
#include "mqtt/Packet.h"

namespace mqtt {

/// The protocol decisions that involve more than one client: a CONNECT against the session
/// store (take-over, clean or resumed session), a PUBLISH through the retained store and the
/// router into the sessions it reaches, acknowledgements, subscriptions with their retained
/// messages, and a closed connection's session and will.
///
/// Used on the broker thread only; the broker calls it for its connections.
class Dispatcher {
public:
    /// `host` gives the options and takes the diagnostics; `options` are the same options,
    /// for while the host is still being built.
    Dispatcher(ConnectionHost& host, const BrokerOptions& options);

    void OnConnect(const std::shared_ptr<Connection>& conn, Connect c);
    void OnPublish(Connection& conn, Publish p);
    void OnAck(Connection& conn, const PacketIdOnly& ack);
    void OnSubscribe(Connection& conn, const Subscribe& s);
    void OnUnsubscribe(Connection& conn, const Unsubscribe& u);
    /// The connection closed: its session is let go of or kept, and the will goes out.
    void OnClosed(Connection& conn, std::optional<Will> will);
    /// Packets went out to the connection: what waits for it in its session follows.
    void OnDrained(Connection& conn);

    /// Drops every session and subscription (the broker stops).
    void Clear();
    /// Fills in the sessions, subscriptions, retained and queued messages.
    void AddStats(BrokerStats& st) const;

private:
    void route(const Message& msg, Connection* publisher);
    void deliver(Session& s, Message msg, Connection* publisher, Frame& qos0Frame);
    void enqueue(Session& s, Message msg, Connection* conn, Connection* publisher);
    void pump(Session& s);
    bool feedRetained(Session& s, Connection& conn);

    ConnectionHost& host_;
    Router router_;  // before sessions_, which removes from it when it discards
    SessionStore sessions_;
    RetainedStore retained_;
    std::vector<Router::Match> matches_;  // scratch for route
    std::vector<Bytes> packets_;          // scratch for what a session sends
};

}  // namespace mqtt
