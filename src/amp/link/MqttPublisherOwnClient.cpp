// The log publisher on the broker module's own client, where no packaged client library can
// be had (the Windows build).
#include <chrono>

#include "amp/link/MqttPublisher.h"
#include "mqtt/Client.h"

namespace amp::link {

class MqttPublisher::Client {
public:
    std::unique_ptr<mqtt::Client> client_;
};

MqttPublisher::MqttPublisher(std::unique_ptr<Client> client) : client_(std::move(client)) {}

// Defaulted here, below the definition of Client, because unique_ptr needs the complete type to
// delete it.
MqttPublisher::~MqttPublisher() = default;

common::Result<std::unique_ptr<MqttPublisher>> MqttPublisher::Connect(const std::string& host,
                                                                      std::uint16_t port) {
    using namespace std::chrono_literals;
    mqtt::ClientOptions options;
    options.host = host;
    options.port = port;
    options.clientId = kClientId;
    options.keepAlive = 30s;
    options.connectTimeout = 30s;
    options.reconnectMin = 1s;
    options.reconnectMax = 10min;
    options.maxPendingMessages = kMaxPending;
    auto client = mqtt::Client::Connect(std::move(options));
    // A failed connect hands back the client's error before a publisher is built, so one returned
    // from here holds a client that Connect delivered.
    if (!client.Ok()) return client.Err();
    auto holder = std::make_unique<Client>();
    holder->client_ = std::move(*client);
    return std::unique_ptr<MqttPublisher>(new MqttPublisher(std::move(holder)));
}

std::size_t MqttPublisher::Pending() const { return client_->client_->PendingMessages(); }

// The caller gets no result: a message that cannot be sent is not retried here, and drop counts
// it.
void MqttPublisher::Publish(const std::string& topic, std::string_view payload) {
    if (!client_->client_->IsConnected()) {
        drop(topic, "not connected");
        return;
    }
    // The connection can end between the check above and this call. A Closed error therefore gives
    // the same reason as that check, and other errors are reported as the broker not taking
    // messages.
    if (auto sent = client_->client_->Publish(topic, payload); !sent.Ok()) {
        drop(topic, sent.Err().Is(common::ErrorKind::Closed) ? "not connected"
                                                             : "broker is not taking messages");
    }
}

}  // namespace amp::link
