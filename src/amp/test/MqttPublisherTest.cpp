// The service's log publisher against the embedded broker: a broker that does not take the
// lines makes Publish drop them with a console line instead of piling them up or waiting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "../MqttPublisher.h"
#include "common/ConsoleCapture.h"
#include "mqtt/Broker.h"
#include "mqtt/Packet.h"

namespace amp {
namespace {

TEST(MqttPublisherTest, LinesTheBrokerDoesNotTakeAreDropped) {
    // A subscriber that never reads holds the broker's reading of the publisher back, and a
    // long grace time keeps it that way for the whole test.
    mqtt::BrokerOptions o;
    o.port = 0;
    o.maxUnsentBytes = 16 * 1024;
    o.stalledClientTimeout = std::chrono::minutes(5);
    o.log = [](std::string_view) {};
    mqtt::Broker broker(o);
    ASSERT_TRUE(broker.AddListener().Ok());
    ASSERT_TRUE(broker.Serve().Ok());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(broker.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    mqtt::Connect c;
    c.clientId = "stuck";
    auto hello = mqtt::Encode(c);
    auto sub = mqtt::Encode(mqtt::Subscribe{1, {{"mcu/log", 0}}});
    hello.insert(hello.end(), sub.begin(), sub.end());
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));

    auto pub = MqttPublisher::Connect("127.0.0.1", broker.Port());
    ASSERT_TRUE(pub.Ok()) << pub.Err().Text();
    common::ConsoleCapture console;
    const std::string line(1024, 'x');
    // Far more than the socket buffers, the broker's bound and the publisher's own cap hold.
    for (int i = 0; i < 40'000; ++i) (*pub)->Publish("mcu/log", line);
    EXPECT_LE((*pub)->Pending(), MqttPublisher::kMaxPending);
    EXPECT_NE(console.Text().find("mqtt: message to mcu/log dropped ("), std::string::npos)
        << console.Text();
    ::close(fd);
}

}  // namespace
}  // namespace amp
