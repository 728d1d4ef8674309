#pragma once
// One MQTT subscription for the follower, on whichever client library the build has: Paho
// where Debian packages it, the broker module's own client for Windows.

#include <functional>
#include <memory>
#include <string>

#include "common/Result.h"
#include "ovractl/Followers.h"

namespace ovractl {

/// Holds the connection; destroying it disconnects.
class MqttSubscription {
public:
    virtual ~MqttSubscription() = default;
};

/// Connects to follow.host:follow.port and subscribes to `topic` with QoS 0, each within
/// follow.connectTimeout. `onMessage` gets each payload and `onLost` the loss of the
/// connection, both on the client library's thread; neither may block.
common::Result<std::unique_ptr<MqttSubscription>> SubscribeMqtt(
    const FollowTarget& follow, const std::string& topic,
    std::function<void(std::string)> onMessage, std::function<void()> onLost);

/// A client identifier of this process's own, so that two followers on one broker do not take
/// each other's session.
std::string FollowerClientId();

}  // namespace ovractl
