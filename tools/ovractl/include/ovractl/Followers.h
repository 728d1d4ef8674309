#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "common/Result.h"

namespace ovractl {

/// Where a follower connects and when it ends. Without count and duration it runs until the
/// stop token is triggered (Ctrl+C) or the peer goes away.
struct FollowTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::chrono::milliseconds connectTimeout{10'000};
    std::optional<std::uint64_t> count{};                 // bytes (log) or messages (MQTT)
    std::optional<std::chrono::milliseconds> duration{};  // counted from the connection
};

inline constexpr std::uint16_t kLogPort = 3490;
inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr const char* kMqttLogTopic = "mcu/log";

/// Connects to the service's device log relay and writes the bytes to `out` as they arrive,
/// unchanged, flushing after each read; with a count, exactly that many bytes are written.
/// Blocks until the count, the duration or a stop request (all Ok), or an error: Io when the
/// relay cannot be reached or the read fails, Timeout when the connection is not made within
/// connectTimeout, Closed when the relay closes the connection first.
common::Status FollowTcpLog(const FollowTarget& follow, std::ostream& out, std::stop_token stop);

/// Subscribes to `topic` (QoS 0) on the MQTT broker and writes each message to `out` as one
/// line. Blocks like FollowTcpLog; the count is in messages. Errors: Io when the broker cannot
/// be reached or refuses the subscription, Closed when the connection is lost.
common::Status FollowMqtt(const FollowTarget& follow, const std::string& topic, std::ostream& out,
                          std::stop_token stop);

}  // namespace ovractl
