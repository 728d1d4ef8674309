// The follower's subscription on the Paho C++ client.
#include <mqtt/async_client.h>
#include <unistd.h>

#include "MqttSubscription.h"
#include "ovractl/GreeterClient.h"

namespace ovractl {
namespace {

using common::Error;
using common::ErrorKind;

// Owns the connected client and the time allowed for a clean goodbye, which is the follower's
// connectTimeout.
class PahoSubscription : public MqttSubscription {
public:
    PahoSubscription(std::unique_ptr<mqtt::async_client> client, std::chrono::milliseconds timeout)
        : client_(std::move(client)), timeout_(timeout) {}
    // Gives work in flight 200 ms to finish, then waits at most timeout_ for the disconnect, so
    // that a silent broker cannot hold up the exit. Exceptions are caught because one leaving a
    // destructor would terminate the process.
    ~PahoSubscription() override {
        try {
            if (client_->is_connected())
                client_->disconnect(std::chrono::milliseconds(200))->wait_for(timeout_);
        } catch (const mqtt::exception&) {
            // Leaving anyway; the broker drops the session when the connection closes.
        }
    }

private:
    std::unique_ptr<mqtt::async_client> client_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::string FollowerClientId() { return "ovractl-" + std::to_string(::getpid()); }

// Paho reports failures by throwing, while wait_for returns false when time runs out. So timeouts
// are handled at each wait and the other failures meet in the catch block below.
common::Result<std::unique_ptr<MqttSubscription>> SubscribeMqtt(
    const FollowTarget& follow, const std::string& topic,
    std::function<void(std::string)> onMessage, std::function<void()> onLost) {
    const std::string where = follow.host + ":" + std::to_string(follow.port);
    try {
        auto client = std::make_unique<mqtt::async_client>("tcp://" + where, FollowerClientId());
        // Both handlers are set before connect, so that no early message or loss goes unseen. They
        // run on Paho's thread.
        client->set_message_callback(
            [onMessage](mqtt::const_message_ptr msg) { onMessage(msg->to_string()); });
        client->set_connection_lost_handler([onLost](const std::string&) { onLost(); });
        // The library takes whole seconds and the cast truncates: 500 ms would become 0 without
        // the floor of 1000 ms, and 2500 ms becomes 2. The wait below uses the unrounded timeout.
        auto options = mqtt::connect_options_builder()
                           .clean_session(true)
                           .keep_alive_interval(std::chrono::seconds(30))
                           .connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(
                               std::max(follow.connectTimeout, std::chrono::milliseconds(1000))))
                           .finalize();
        if (!client->connect(options)->wait_for(follow.connectTimeout))
            return Error(ErrorKind::Timeout, "no connection to the MQTT broker at " + where +
                                                 " within " + SecondsText(follow.connectTimeout));
        auto sub = client->subscribe(topic, 0);
        if (!sub->wait_for(follow.connectTimeout))
            return Error(ErrorKind::Timeout, "the MQTT broker at " + where +
                                                 " did not confirm the subscription to " + topic);
        // A broker refuses a subscription with return code 0x80 in its SUBACK.
        const mqtt::subscribe_response response = sub->get_subscribe_response();
        const std::vector<mqtt::ReasonCode> codes = response.get_reason_codes();
        // UNSPECIFIED_ERROR has the value 0x80, the lowest refusal code. One topic was requested,
        // so the first code decides; an empty list counts as accepted.
        if (!codes.empty() && codes.front() >= mqtt::ReasonCode::UNSPECIFIED_ERROR)
            return Error(ErrorKind::Io,
                         "the MQTT broker at " + where + " refused the subscription to " + topic);
        // The client moves into the returned object, which keeps the connection and the handlers
        // alive.
        return std::unique_ptr<MqttSubscription>(
            new PahoSubscription(std::move(client), follow.connectTimeout));
    } catch (const mqtt::exception& e) {
        return Error(ErrorKind::Io,
                     "the MQTT broker is not reachable at " + where + " (" + e.what() + ")");
    }
}

}  // namespace ovractl
