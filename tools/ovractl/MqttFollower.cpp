#include <atomic>

#include "MqttSubscription.h"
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
    // Declared before the subscription: its callbacks use these until it is destroyed.
    common::Chan<std::string> messages(kQueueCapacity);
    std::atomic<std::uint64_t> dropped{0};
    auto subscription = SubscribeMqtt(
        follow, topic,
        [&](std::string payload) {
            if (!messages.TryPush(std::move(payload))) ++dropped;
        },
        [&] { messages.Close(); });
    if (!subscription.Ok()) return subscription.Err();

    const auto deadline = follow.duration
                              ? std::optional(std::chrono::steady_clock::now() + *follow.duration)
                              : std::nullopt;
    std::uint64_t received = 0;
    common::Status result = common::Ok();
    while (!follow.count || received < *follow.count) {
        auto msg = deadline ? messages.PopUntil(*deadline, stop) : messages.Pop(stop);
        if (!msg.Ok()) {
            if (msg.Err().Is(ErrorKind::Closed))
                result =
                    Error(ErrorKind::Closed, "lost the connection to the MQTT broker at " + where);
            break;  // Timeout: the duration is over; Cancelled: stop requested
        }
        std::string line = std::move(*msg);
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        out << line << std::flush;
        ++received;
    }
    if (dropped > 0)
        out << "(" << dropped.load() << " messages dropped: printing fell behind)\n" << std::flush;

    return result;
}

}  // namespace ovractl
