#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/BrokerOptions.h"
#include "mqtt/Packet.h"

namespace mqtt {

class Connection;

/// What a connection needs of the broker: its options and event loop, its diagnostics, and
/// the protocol decisions that involve other clients. Called on the broker thread.
class ConnectionHost {
public:
    virtual const BrokerOptions& Options() const = 0;
    virtual asio::io_context& Io() = 0;
    virtual void Log(const std::string& line) const = 0;
    /// Lines about something dropped (a client that stopped reading, a message or session
    /// over a cap).
    virtual void Warn(const std::string& line) const = 0;
    /// A connection now holds `cost` for unwritten packets.
    virtual void NoteUnsent(std::size_t cost) = 0;
    /// A QoS 0 message was dropped for a client over its bound.
    virtual void NoteDropped() = 0;

    virtual void OnConnect(const std::shared_ptr<Connection>& conn, Connect c) = 0;
    virtual void OnPublish(Connection& conn, Publish p) = 0;
    virtual void OnAck(Connection& conn, const PacketIdOnly& ack) = 0;
    virtual void OnSubscribe(Connection& conn, const Subscribe& s) = 0;
    virtual void OnUnsubscribe(Connection& conn, const Unsubscribe& u) = 0;
    /// Packets went out to the client: there is room for more of what waits for it.
    virtual void OnDrained(Connection& conn) = 0;
    /// The connection closed; `will` is to be published. May drop the host's last reference
    /// to the connection.
    virtual void OnClosed(Connection& conn, std::optional<Will> will) = 0;

protected:
    ~ConnectionHost() = default;
};

}  // namespace mqtt
