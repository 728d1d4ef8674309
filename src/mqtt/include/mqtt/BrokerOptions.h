#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mqtt {

/// Where the broker listens and the bounds it keeps every client within.
struct BrokerOptions {
    /// Address to listen on. The broker checks no client, user or topic, so it listens on the
    /// loopback interface unless told otherwise.
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;  // 0 = any free port (tests)
    /// Largest accepted remaining length of a packet; a client that sends more is dropped.
    std::size_t maxPacketSize = 1024 * 1024;
    /// A connection that has not sent CONNECT by then is closed; also bounds how long a refused
    /// client may take to read its CONNACK.
    std::chrono::milliseconds connectTimeout{10'000};
    /// QoS 1 and 2 messages a session may hold (waiting for the acknowledgement window and in
    /// it), in count and in bytes (topic and payload of each; a payload shared by several
    /// sessions counts in full at each). While a connected client's session is at either bound,
    /// the broker stops reading from the clients that publish to it, the client itself
    /// included, until both are down to half; a session whose client is away keeps at most this
    /// much and drops newer messages, and is cut down to it when its client leaves.
    std::size_t maxQueuedMessages = 1000;
    std::size_t maxQueuedBytes = 8 * 1024 * 1024;
    /// Memory the broker may hold for packets waiting to be written to one client, counted as
    /// what each queued packet costs (its bytes and its bookkeeping), not its bytes alone.
    /// Above it the broker stops reading from that client (its own replies stop growing) and
    /// from the clients that publish to it (TCP then slows them) until half is written. A
    /// client that takes less than a 256th of it within maxPublisherHold lags: it holds back no
    /// QoS 0 publisher any more, and a QoS 0 message that would take it over the bound is
    /// dropped for it (counted, and reported on the first drop and every 1000th) until it is
    /// back to half. One packet of the largest size always fits on top of the bound.
    std::size_t maxUnsentBytes = 1024 * 1024;
    /// How long one client that takes (almost) nothing may hold back the QoS 0 publishers
    /// feeding it before it loses its excess instead.
    std::chrono::milliseconds maxPublisherHold{20};
    /// A client that stays over either bound above this long has stopped reading: it is
    /// disconnected (its will is published), so that it holds up its publishers no longer.
    /// One that lags and only loses its QoS 0 excess stays.
    std::chrono::milliseconds stalledClientTimeout{5'000};
    /// A client closed for breaking the protocol is first given this long to take what was
    /// queued for it before (its CONNACK, the PUBACK of an accepted message); whatever is still
    /// unwritten then is dropped with the connection.
    std::chrono::milliseconds violationFlushTimeout{1'000};
    /// Retained messages held over all topics, in count and in bytes (topic and payload); a
    /// retained message beyond either is delivered but not kept, and the console says so.
    std::size_t maxRetainedMessages = 10'000;
    std::size_t maxRetainedBytes = 32 * 1024 * 1024;
    /// Persistent sessions kept for clients that are away, and the bytes their messages may
    /// take together; beyond either the one whose client left first is discarded. A message
    /// for an absent client that does not fit is dropped, and the console says so.
    std::size_t maxKeptSessions = 1000;
    std::size_t maxAbsentQueueBytes = 64 * 1024 * 1024;
    /// Diagnostic lines (clients refused or dropped and why). Called on the broker thread.
    /// When empty, the lines about something dropped (a client that stopped reading, a message
    /// or session over a cap) go to the console and the others nowhere.
    std::function<void(std::string_view)> log;
};

}  // namespace mqtt
