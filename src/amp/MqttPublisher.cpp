#include "MqttPublisher.h"

#include <chrono>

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

void MqttPublisher::Publish(const std::string& topic, std::string_view payload) {
    try {
        client_->publish(topic, payload.data(), payload.size(), 0, false);
    } catch (const mqtt::exception&) {
        // QoS 0 while reconnecting: the line is dropped, as any QoS 0 message may be.
    }
}

}  // namespace amp
