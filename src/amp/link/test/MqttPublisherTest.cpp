// The service's log publisher against a broker that does not take the lines: Publish drops them
// with a console line instead of piling them up or waiting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "amp/link/MqttPublisher.h"
#include "common/ConsoleCapture.h"
#include "mqtt/Packet.h"

namespace amp::link {
namespace {

using namespace std::chrono_literals;

TEST(MqttPublisherTest, LinesTheBrokerDoesNotTakeAreDropped) {
    // A "broker" that accepts the publisher, answers its CONNECT and then never reads again,
    // with a small receive buffer so that the socket fills quickly.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::promise<void> done;
    std::thread broker([listener, finished = done.get_future()] {
        int fd = ::accept(listener, nullptr, nullptr);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::uint8_t buf[256];
        (void)::recv(fd, buf, sizeof buf, 0);  // the CONNECT
        const mqtt::Bytes ack = mqtt::Encode(mqtt::Connack{});
        (void)::send(fd, ack.data(), ack.size(), 0);
        finished.wait_for(60s);  // not reading until the test has its answer
        ::close(fd);
    });

    auto pub = MqttPublisher::Connect("127.0.0.1", ntohs(addr.sin_port));
    ASSERT_TRUE(pub.Ok()) << pub.Err().Text();
    common::ConsoleCapture console;
    const std::string line(1024, 'x');
    // Far more than the socket buffers and the publisher's own cap hold.
    for (int i = 0; i < 40'000; ++i) (*pub)->Publish("mcu/log", line);
    EXPECT_LE((*pub)->Pending(), MqttPublisher::kMaxPending);
    EXPECT_NE(console.Text().find("mqtt: message to mcu/log dropped ("), std::string::npos)
        << console.Text();
    done.set_value();
    broker.join();
    ::close(listener);
}

}  // namespace
}  // namespace amp::link
