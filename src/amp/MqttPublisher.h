#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <mqtt/async_client.h>

#include "common/Result.h"

namespace amp {

/// The service's own MQTT client: publishes device-side log lines with QoS 0.
/// Threads: Publish may be called from any task once Connect has returned.
class MqttPublisher {
public:
    /// Connects to host:port and waits until the first attempt completes (no retry of the
    /// first connection; later losses reconnect automatically). Fails with the client's error.
    static common::Result<std::unique_ptr<MqttPublisher>> Connect(const std::string& host,
                                                                  std::uint16_t port);
    ~MqttPublisher();

    /// Publishes without waiting for delivery.
    void Publish(const std::string& topic, std::string_view payload);

private:
    explicit MqttPublisher(std::unique_ptr<mqtt::async_client> client);
    std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace amp
