#include <unistd.h>

#include <atomic>

#include <mqtt/async_client.h>

#include "common/Chan.h"
#include "ovractl/Followers.h"
#include "ovractl/GreeterClient.h"

namespace ovractl {
namespace {

using common::Error;
using common::ErrorKind;

// Messages waiting to be printed; the client's thread drops what does not fit rather than wait.
constexpr std::size_t kQueueCapacity = 1024;

}  // namespace

common::Status FollowMqtt(const FollowTarget& follow, const std::string& topic, std::ostream& out,
                          std::stop_token stop) {
    const std::string where = follow.host + ":" + std::to_string(follow.port);
    // Declared before the client: the client's callbacks use it until the client is destroyed.
    common::Chan<std::string> messages(kQueueCapacity);
    std::atomic<std::uint64_t> dropped{0};
    std::unique_ptr<mqtt::async_client> client;
    try {
        // The process id keeps two followers on one broker from taking each other's session.
        client = std::make_unique<mqtt::async_client>(
            "tcp://" + where, "ovractl-" + std::to_string(::getpid()));
        client->set_message_callback([&](mqtt::const_message_ptr msg) {
            if (!messages.TryPush(msg->to_string())) ++dropped;
        });
        client->set_connection_lost_handler([&](const std::string&) { messages.Close(); });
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
        if (!codes.empty() && codes.front() >= mqtt::ReasonCode::UNSPECIFIED_ERROR)
            return Error(ErrorKind::Io, "the MQTT broker at " + where +
                                            " refused the subscription to " + topic);
    } catch (const mqtt::exception& e) {
        return Error(ErrorKind::Io,
                     "the MQTT broker is not reachable at " + where + " (" + e.what() + ")");
    }

    const auto deadline = follow.duration
                              ? std::optional(std::chrono::steady_clock::now() + *follow.duration)
                              : std::nullopt;
    std::uint64_t received = 0;
    common::Status result = common::Ok();
    while (!follow.count || received < *follow.count) {
        auto msg = deadline ? messages.PopUntil(*deadline, stop) : messages.Pop(stop);
        if (!msg.Ok()) {
            if (msg.Err().Is(ErrorKind::Closed))
                result = Error(ErrorKind::Closed, "lost the connection to the MQTT broker at " + where);
            break;  // Timeout: the duration is over; Cancelled: stop requested
        }
        std::string line = std::move(*msg);
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        out << line << std::flush;
        ++received;
    }
    if (dropped > 0)
        out << "(" << dropped.load() << " messages dropped: printing fell behind)\n" << std::flush;

    try {
        if (client->is_connected())
            client->disconnect(std::chrono::milliseconds(200))->wait_for(follow.connectTimeout);
    } catch (const mqtt::exception&) {
        // Leaving anyway; the broker drops the session when the connection closes.
    }
    return result;
}

}  // namespace ovractl
