// The log publisher on the Paho C++ client.
#include <mqtt/async_client.h>

#include <chrono>

#include "amp/link/MqttPublisher.h"

namespace amp::link {

class MqttPublisher::Client {
public:
    explicit Client(std::unique_ptr<mqtt::async_client> client) : client_(std::move(client)) {}

    /// Counts a handed-over line as done once the client wrote it or gave it up.
    class Listener : public mqtt::iaction_listener {
    public:
        explicit Listener(std::atomic<std::size_t>& pending) : pending_(pending) {}
        void on_success(const mqtt::token&) override { --pending_; }
        void on_failure(const mqtt::token&) override { --pending_; }

    private:
        std::atomic<std::size_t>& pending_;
    };

    std::atomic<std::size_t> pending_{0};
    Listener listener_{pending_};
    // Last, so that it goes first: destroying the client fails the publishes still queued,
    // whose failure reaches the listener above.
    std::unique_ptr<mqtt::async_client> client_;
};

MqttPublisher::MqttPublisher(std::unique_ptr<Client> client) : client_(std::move(client)) {}

MqttPublisher::~MqttPublisher() {
    using namespace std::chrono_literals;
    try {
        auto& c = *client_->client_;
        // A broker that drops the connection while the goodbye is under way leaves it
        // unanswered (the client has gone on to reconnect): the wait is bounded, and the
        // client is destroyed either way.
        if (c.is_connected()) (void)c.disconnect(200ms)->wait_for(1s);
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
        return std::unique_ptr<MqttPublisher>(
            new MqttPublisher(std::make_unique<Client>(std::move(client))));
    } catch (const mqtt::exception& e) {
        return common::Error(common::ErrorKind::Io, e.what());
    }
}

std::size_t MqttPublisher::Pending() const { return client_->pending_.load(); }

void MqttPublisher::Publish(const std::string& topic, std::string_view payload) {
    if (!client_->client_->is_connected()) {
        drop(topic, "not connected");
        return;
    }
    if (++client_->pending_ > kMaxPending) {
        --client_->pending_;
        drop(topic, "broker is not taking messages");
        return;
    }
    try {
        client_->client_->publish(
            mqtt::make_message(topic, payload.data(), payload.size(), 0, false), nullptr,
            client_->listener_);
    } catch (const mqtt::exception& e) {
        --client_->pending_;
        drop(topic, e.what());
    }
}

}  // namespace amp::link
