#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace amp::link {

class MqttPublisher;

/// The device link's MQTT client: the time-stamped console lines published to "mcu/log".
///
/// Threads: MqttLoad runs once at start-up; after that MqttLog may be called from any task
/// (the publisher never waits on the broker).
class LogPublisher {
public:
    LogPublisher(std::string host, std::uint16_t port);
    ~LogPublisher();
    LogPublisher(const LogPublisher&) = delete;
    LogPublisher& operator=(const LogPublisher&) = delete;

    /// Connects the client and publishes the banner line; never reports an error ("token
    /// error" on the console and publishing off when the broker cannot be reached).
    common::Status MqttLoad();
    /// Publishes one time-stamped line to "mcu/log" if the client connected at start-up.
    void MqttLog(std::string_view text);
    bool MqttValid() const { return mqttValid_; }
    /// Turns publishing off until the next MqttLoad (a start-up step before it).
    void Invalidate() { mqttValid_ = false; }

private:
    const std::string host_;
    const std::uint16_t port_;
    std::unique_ptr<MqttPublisher> mqttClient_;  // written at start-up only
    bool mqttValid_ = false;                     // written at start-up only
};

}  // namespace amp::link
