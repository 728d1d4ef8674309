#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Result.h"
#include "mqtt/BrokerOptions.h"

namespace mqtt {

/// A snapshot of the broker's state, for tests and diagnostics.
struct BrokerStats {
    std::size_t connections = 0;      // open TCP connections, with or without CONNECT
    std::size_t sessions = 0;         // sessions of connected clients and kept persistent sessions
    std::size_t subscriptions = 0;    // over all sessions
    std::size_t retained = 0;         // retained messages
    std::size_t retainedBytes = 0;    // their topics and payloads
    std::size_t queuedMessages = 0;   // QoS 1/2 messages waiting for the window, all sessions
    std::size_t sessionBytes = 0;     // QoS 1/2 messages held by sessions, queued and in flight
    std::size_t absentBytes = 0;      // of that, in sessions of absent clients
    std::size_t unsentBytes = 0;      // memory held for unwritten packets, all connections
    std::size_t peakUnsentBytes = 0;  // the most one connection ever held of it
    std::size_t droppedMessages = 0;  // QoS 0 messages dropped for clients over their bound
};

/// An MQTT 3.1 / 3.1.1 broker running inside the process: one TCP listener, every client,
/// user and topic allowed, messages and persistent sessions held in memory only.
///
/// Threads: the owner calls AddListener, Serve, Port, Stats and Stop from one thread. Serve
/// starts the broker thread, which runs all network and protocol work; Stop and the destructor
/// end it and join it.
class Broker {
public:
    explicit Broker(BrokerOptions options = {});
    ~Broker();  // stops and joins
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    /// Binds and listens on host:port (listener "t1"). Fails with ErrorKind::InvalidArgument
    /// for an unusable host text and ErrorKind::Io when the port cannot be bound (e.g. taken).
    common::Status AddListener();
    /// Starts the broker thread and returns at once. Fails if already serving or stopped.
    common::Status Serve();
    /// The bound port, 0 before AddListener succeeded.
    std::uint16_t Port() const;
    /// Closes the listener and every connection (no will is published) and joins the broker
    /// thread. Idempotent.
    void Stop();
    /// Counts taken on the broker thread; fails with ErrorKind::Timeout if it does not answer
    /// within `timeout`.
    common::Result<BrokerStats> Stats(std::chrono::milliseconds timeout = std::chrono::milliseconds{
                                          2000}) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
