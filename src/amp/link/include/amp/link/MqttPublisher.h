#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace amp::link {

/// The service's own MQTT client: publishes device-side log lines with QoS 0.
///
/// Publishing never waits on the broker. A line the client cannot hand over at once (not
/// connected, or kMaxPending lines still unwritten because the broker is not taking them) is
/// dropped with a console line.
///
/// Threads: Publish may be called from any task once Connect has returned; the client library
/// works on its own thread.
class MqttPublisher {
public:
    /// Lines handed to the client and not yet written to the broker, at most (below the
    /// client library's own limit, which would refuse them with an error).
    static constexpr std::size_t kMaxPending = 64;

    /// Connects to host:port and waits until the first attempt completes (no retry of the
    /// first connection; later losses reconnect automatically). Fails with the client's error.
    static common::Result<std::unique_ptr<MqttPublisher>> Connect(const std::string& host,
                                                                  std::uint16_t port);
    ~MqttPublisher();

    /// Publishes without waiting for delivery; drops the line when it cannot be handed over.
    void Publish(const std::string& topic, std::string_view payload);

    /// Lines handed over and not yet written (for tests).
    std::size_t Pending() const;

    /// The client library behind it: Paho where it is packaged (Linux), the broker module's own
    /// client elsewhere (Windows). Each has its own source file.
    class Client;

private:
    // Any fixed identifier that no other client of the broker uses.
    static constexpr const char* kClientId = "ovra-service-log";

    explicit MqttPublisher(std::unique_ptr<Client> client);
    void drop(const std::string& topic, const std::string& why);

    std::unique_ptr<Client> client_;
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace amp::link
