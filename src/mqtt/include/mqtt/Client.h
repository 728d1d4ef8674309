#pragma once
// A small MQTT 3.1.1 client on the packet codec of this module: connect with keep-alive and
// automatic reconnection, QoS 0 publish, subscribe. It serves where no packaged client library
// can be had (the Windows build); on Linux the service uses the Paho client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "mqtt/Packet.h"

namespace mqtt {

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1883;
    std::string clientId;
    std::chrono::seconds keepAlive{30};
    /// Bound on the first connection: TCP connect plus CONNACK.
    std::chrono::milliseconds connectTimeout{30'000};
    /// After a lost connection the client connects again, first after reconnectMin, the wait
    /// doubling up to reconnectMax. False: a lost connection stays lost.
    bool reconnect = true;
    std::chrono::milliseconds reconnectMin{1'000};
    std::chrono::milliseconds reconnectMax{600'000};
    /// Encoded bytes accepted for sending and not yet written, at most; a publish beyond it is
    /// refused rather than queued.
    std::size_t maxPendingBytes = 256 * 1024;
    /// The same bound counted in messages.
    std::size_t maxPendingMessages = 1024;
    /// Called on the client's thread for each message of a subscription.
    std::function<void(const Publish&)> onMessage;
    /// Called on the client's thread when an established connection is lost.
    std::function<void()> onConnectionLost;
};

/// Threads: the client owns one thread that does all socket work and calls the callbacks.
/// Publish, Subscribe, IsConnected and PendingBytes may be called from any thread.
class Client {
public:
    /// Connects and waits for the broker's CONNACK, at most options.connectTimeout. The first
    /// connection is not retried; later losses reconnect as the options say.
    static common::Result<std::unique_ptr<Client>> Connect(ClientOptions options);
    /// Sends DISCONNECT if connected (without waiting for it to be taken) and stops the thread.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool IsConnected() const;

    /// Queues a QoS 0 message and returns at once. Fails with Closed when not connected and
    /// with Generic when the pending bound is reached; the message is then not sent.
    common::Status Publish(std::string_view topic, std::string_view payload);

    /// Subscribes and waits for the SUBACK, at most `timeout`: its return code (0x80 is a
    /// refusal). Timeout when it does not come, Closed when the connection is lost meanwhile.
    common::Result<std::uint8_t> Subscribe(const std::string& filter, std::uint8_t qos,
                                           std::chrono::milliseconds timeout);

    /// Encoded bytes accepted and not yet written to the socket.
    std::size_t PendingBytes() const;
    /// Messages and control packets accepted and not yet written.
    std::size_t PendingMessages() const;

    class Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt
