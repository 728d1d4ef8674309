#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace mqtt {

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
    /// QoS 1 and 2 messages a session may have waiting for an acknowledgement window or for its
    /// client to come back; newer messages are dropped when it is full.
    std::size_t maxQueuedMessages = 1000;
    /// Diagnostic lines (clients refused or dropped and why). Called on the broker thread; may
    /// be empty.
    std::function<void(std::string_view)> log;
};

/// A snapshot of the broker's state, for tests and diagnostics.
struct BrokerStats {
    std::size_t connections = 0;    // open TCP connections, with or without CONNECT
    std::size_t sessions = 0;       // sessions of connected clients and kept persistent sessions
    std::size_t subscriptions = 0;  // over all sessions
    std::size_t retained = 0;       // retained messages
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
