// The follower's subscription on the broker module's own client (the Windows build).
#include <process.h>

#include "MqttSubscription.h"
#include "mqtt/Client.h"
#include "ovractl/GreeterClient.h"

namespace ovractl {
namespace {

using common::Error;
using common::ErrorKind;

// Keeps the client, and with it the callbacks, for as long as the follower holds the subscription.
// The virtual destructor of the base lets it be released through the base pointer.
class OwnSubscription : public MqttSubscription {
public:
    explicit OwnSubscription(std::unique_ptr<mqtt::Client> client) : client_(std::move(client)) {}

private:
    std::unique_ptr<mqtt::Client> client_;
};

}  // namespace

// Processes running at the same time have different ids, for example "ovractl-4312". A second
// subscription within one process would get the same identifier.
std::string FollowerClientId() { return "ovractl-" + std::to_string(::_getpid()); }

// Connects, then subscribes. Each step has the full connectTimeout, so with 5 s the two together
// may take about 10 s. The callbacks are set before connecting, so they are in place when the
// first message arrives.
common::Result<std::unique_ptr<MqttSubscription>> SubscribeMqtt(
    const FollowTarget& follow, const std::string& topic,
    std::function<void(std::string)> onMessage, std::function<void()> onLost) {
    const std::string where = follow.host + ":" + std::to_string(follow.port);
    mqtt::ClientOptions options;
    options.host = follow.host;
    options.port = follow.port;
    options.clientId = FollowerClientId();
    options.connectTimeout = follow.connectTimeout;
    // FollowMqtt closes its queue at the first loss and ends, so a restored connection would have
    // nobody to deliver to.
    options.reconnect = false;
    options.onMessage = [onMessage](const mqtt::Publish& p) {
        onMessage(std::string(p.payload.begin(), p.payload.end()));
    };
    options.onConnectionLost = std::move(onLost);
    auto client = mqtt::Client::Connect(std::move(options));
    if (!client.Ok()) {
        if (client.Err().Is(ErrorKind::Timeout))
            return Error(ErrorKind::Timeout, "no connection to the MQTT broker at " + where +
                                                 " within " + SecondsText(follow.connectTimeout));
        return Error(ErrorKind::Io, "the MQTT broker is not reachable at " + where + " (" +
                                        client.Err().Text() + ")");
    }
    auto code = (*client)->Subscribe(topic, 0, follow.connectTimeout);
    if (!code.Ok())
        return Error(ErrorKind::Timeout, "the MQTT broker at " + where +
                                             " did not confirm the subscription to " + topic);
    // In a SUBACK the codes 0 to 2 grant a QoS and codes from 0x80 up are refusals. Returning here
    // also destroys the client.
    if (*code >= 0x80)
        return Error(ErrorKind::Io,
                     "the MQTT broker at " + where + " refused the subscription to " + topic);
    return std::unique_ptr<MqttSubscription>(new OwnSubscription(std::move(*client)));
}

}  // namespace ovractl
