#include "MqttPublisher.h"

#include <chrono>

#include "common/Console.h"

namespace amp {
namespace {

// Any fixed identifier that no other client of the broker uses.
constexpr const char* kClientId = "ovra-service-log";

}  // namespace

MqttPublisher::MqttPublisher(std::unique_ptr<mqtt::async_client> client)
    : client_(std::move(client)) {}

MqttPublisher::~MqttPublisher() {
    try {
        if (client_->is_connected()) client_->disconnect(std::chrono::milliseconds(200))->wait();
    } catch (const mqtt::exception&) {
        // The process is ending; nothing to report to.
    }
}

common::Result<std::unique_ptr<MqttPublisher>> MqttPublisher::Connect(const std::string& host,
                                                                      std::uint16_t port) {
    using namespace std::chrono_literals;
    const std::string uri = "tcp://" + host + ":" + std::to_string(port);
    try {
        // By default nothing is buffered while disconnected: such a publish fails at once.
        auto client = std::make_unique<mqtt::async_client>(uri, kClientId);
        auto options = mqtt::connect_options_builder()
                           .clean_session(true)
                           .keep_alive_interval(30s)
                           .connect_timeout(30s)
                           .automatic_reconnect(1s, 10min)
                           .finalize();
        client->connect(options)->wait();
        return std::unique_ptr<MqttPublisher>(new MqttPublisher(std::move(client)));
    } catch (const mqtt::exception& e) {
        return common::Error(common::ErrorKind::Io, e.what());
    }
}

void MqttPublisher::drop(const std::string& topic, const std::string& why) {
    // The first drop and every thousandth after it make a console line, so that a broker that
    // stays away cannot flood the console: the count says how many went.
    const auto n = ++dropped_;
    if (n == 1 || n % 1000 == 0) {
        common::ConsolePrint("mqtt: message to " + topic + " dropped (" + why + ", " +
                             std::to_string(n) + " dropped)\r\n");
    }
}

void MqttPublisher::Publish(const std::string& topic, std::string_view payload) {
    if (!client_->is_connected()) {
        drop(topic, "not connected");
        return;
    }
    if (++pending_ > kMaxPending) {
        --pending_;
        drop(topic, "broker is not taking messages");
        return;
    }
    try {
        client_->publish(mqtt::make_message(topic, payload.data(), payload.size(), 0, false),
                         nullptr, listener_);
    } catch (const mqtt::exception& e) {
        --pending_;
        drop(topic, e.what());
    }
}

}  // namespace amp
