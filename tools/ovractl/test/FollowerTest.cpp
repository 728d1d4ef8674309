// The device log followers: TCP against a test server that sends chunks, MQTT against the
// service's own broker module with a Paho publisher.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "mqtt/Broker.h"
#include "ovractl/Commands.h"
#include "ovractl/Followers.h"

namespace ovractl {
namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;

// A port on which nothing listens: free a moment ago.
std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// Accepts one connection on a loopback port, writes the chunks one by one, then either closes
// the connection or holds it open until destroyed.
// Threads: the server thread accepts and writes; the test thread constructs, reads Port and
// destroys.
class ChunkServer {
public:
    ChunkServer(std::vector<std::string> chunks, bool closeAfter)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ =
            std::jthread([this, chunks = std::move(chunks), closeAfter](std::stop_token stop) {
                asio::error_code ec;
                asio::ip::tcp::socket socket(io_);
                acceptor_.accept(socket, ec);
                if (ec) return;
                for (const auto& chunk : chunks) {
                    asio::write(socket, asio::buffer(chunk), ec);
                    if (ec) return;
                    std::this_thread::yield();
                }
                if (closeAfter) return;
                std::unique_lock lk(mu_);
                cv_.wait(lk, stop, [] { return false; });
            });
    }
    ~ChunkServer() {
        // Wakes an accept that never got its client (Linux: shutdown of a listening socket).
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.request_stop();
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

struct TcpCase {
    std::string label;
    std::vector<std::string> chunks;
    bool closeAfter;
    std::optional<std::uint64_t> count;
    std::string out;
    std::optional<common::ErrorKind> error;
};

class TcpFollowerTest : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpFollowerTest, PrintsTheBytesAsTheyCome) {
    const TcpCase& c = GetParam();
    ChunkServer server(c.chunks, c.closeAfter);
    FollowTarget follow{
        .host = "127.0.0.1", .port = server.Port(), .connectTimeout = 10s, .count = c.count};
    std::ostringstream out;
    const common::Status st = FollowTcpLog(follow, out, {});
    EXPECT_EQ(out.str(), c.out);
    if (c.error) {
        ASSERT_FALSE(st.Ok());
        EXPECT_TRUE(st.Err().Is(*c.error)) << st.Err().Text();
        EXPECT_NE(st.Err().Text().find("127.0.0.1:" + std::to_string(server.Port())),
                  std::string::npos)
            << st.Err().Text();
    } else {
        EXPECT_TRUE(st.Ok()) << st.Err().Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpFollowerTest,
    ::testing::Values(
        // Chunks back to back, nothing added or removed, binary bytes included.
        TcpCase{"AllChunksThenCount",
                {"boot ok\r\n", "\x00\x01\xff"s, "temp 41C\n"},
                false,
                21,
                "boot ok\r\n\x00\x01\xfftemp 41C\n"s,
                std::nullopt},
        // The count cuts inside a chunk: exactly that many bytes are printed.
        TcpCase{"CountCutsAChunk", {"abcdef", "ghij"}, false, 8, "abcdefgh", std::nullopt},
        // The relay closing first is a failure, after everything it sent was printed.
        TcpCase{"PeerCloses",
                {"one\n", "two\n"},
                true,
                std::nullopt,
                "one\ntwo\n",
                common::ErrorKind::Closed},
        TcpCase{"PeerClosesBeforeTheCount", {"abc"}, true, 10, "abc", common::ErrorKind::Closed}),
    [](const auto& p) { return p.param.label; });

TEST(TcpFollowerBoundsTest, EndsWithoutErrorAtItsDurationOrOnStop) {
    // A relay that sends nothing: only the duration or the stop request ends the follow.
    {
        ChunkServer server({}, false);
        std::ostringstream out;
        FollowTarget follow{.host = "127.0.0.1", .port = server.Port(), .duration = 50ms};
        const common::Status st = FollowTcpLog(follow, out, {});
        EXPECT_TRUE(st.Ok()) << st.Err().Text();
        EXPECT_EQ(out.str(), "");
    }
    {
        ChunkServer server({"x"}, false);
        std::stop_source stop;
        // Stopping from the output stream once the first byte arrived shows that a stop request
        // ends the follow while it waits for more.
        struct StopOnWrite : std::stringbuf {
            std::stop_source* stop;
            std::streamsize xsputn(const char* s, std::streamsize n) override {
                stop->request_stop();
                return std::stringbuf::xsputn(s, n);
            }
        } buf;
        buf.stop = &stop;
        std::ostream out(&buf);
        FollowTarget follow{.host = "127.0.0.1", .port = server.Port()};
        const common::Status st = FollowTcpLog(follow, out, stop.get_token());
        EXPECT_TRUE(st.Ok()) << st.Err().Text();
        EXPECT_EQ(buf.str(), "x");
    }
}

TEST(TcpFollowerBoundsTest, AnUnreachableRelayIsNamed) {
    const std::uint16_t port = freePort();
    std::ostringstream out;
    const common::Status st = FollowTcpLog({.host = "127.0.0.1", .port = port}, out, {});
    ASSERT_FALSE(st.Ok());
    EXPECT_TRUE(st.Err().Is(common::ErrorKind::Io));
    EXPECT_EQ(st.Err().Text().rfind(
                  "the device log relay is not reachable at 127.0.0.1:" + std::to_string(port), 0),
              0u)
        << st.Err().Text();
}

TEST(TcpFollowerBoundsTest, TheLogCommandFollowsTheHostOfTheTargetOnItsPort) {
    ChunkServer server({"dlt line\n"}, false);
    std::ostringstream out, err;
    const int status =
        ovractl::Run(std::vector<std::string>{"--target", "127.0.0.1:1", "log", "--port",
                                              std::to_string(server.Port()), "--count", "9"},
                     out, err);
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(), "dlt line\n");
}

// ---- MQTT ----

::testing::AssertionResult waitForSubscriptions(const mqtt::Broker& broker, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto stats = broker.Stats();
        if (stats.Ok() && (seen = stats->subscriptions) >= n) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure()
           << "the broker has " << seen << " subscriptions, not " << n;
}

class MqttFollowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker_.AddListener().Ok());
        ASSERT_TRUE(broker_.Serve().Ok());
        publisher_ = std::make_unique<mqtt::async_client>(
            "tcp://127.0.0.1:" + std::to_string(broker_.Port()), "ovractl-test-publisher");
        publisher_->connect()->wait();
    }
    void TearDown() override {
        try {
            if (publisher_ && publisher_->is_connected()) publisher_->disconnect()->wait();
        } catch (const mqtt::exception&) {
            // The broker may be gone already (the test stopped it).
        }
    }
    void publish(const std::string& topic, const std::string& payload) {
        publisher_->publish(topic, payload.data(), payload.size(), 1, false)->wait();
    }

    static mqtt::BrokerOptions anyPort() {
        mqtt::BrokerOptions options;
        options.port = 0;
        return options;
    }

    mqtt::Broker broker_{anyPort()};
    std::unique_ptr<mqtt::async_client> publisher_;
};

TEST_F(MqttFollowerTest, PrintsEachMessageOfTheTopicAsALine) {
    std::ostringstream out, err;
    int status = -1;
    // The thread's stop token ends the follow should the test fail before the third message.
    std::jthread follower([&](std::stop_token stop) {
        status =
            ovractl::Run(std::vector<std::string>{"--target", "127.0.0.1:1", "mqtt", "--port",
                                                  std::to_string(broker_.Port()), "--count", "3"},
                         out, err, stop);
    });
    ASSERT_TRUE(waitForSubscriptions(broker_, 1));
    publish("mcu/other", "not for the follower");
    publish("mcu/log", "2026-03-01 14:05:09.042: ovra started");
    publish("mcu/log", "ends with its own line end\n");
    publish("mcu/log", "");
    follower.join();
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(out.str(), "2026-03-01 14:05:09.042: ovra started\nends with its own line end\n\n");
}

TEST_F(MqttFollowerTest, ALostBrokerEndsTheFollowWithAnError) {
    std::ostringstream out;
    std::optional<common::Status> result;
    std::jthread follower([&](std::stop_token stop) {
        result =
            FollowMqtt({.host = "127.0.0.1", .port = broker_.Port()}, kMqttLogTopic, out, stop);
    });
    ASSERT_TRUE(waitForSubscriptions(broker_, 1));
    broker_.Stop();
    follower.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->Ok());
    EXPECT_TRUE(result->Err().Is(common::ErrorKind::Closed)) << result->Err().Text();
}

TEST(MqttFollowerErrorTest, AnUnreachableBrokerIsNamed) {
    const std::uint16_t port = freePort();
    std::ostringstream out;
    const common::Status st = FollowMqtt({.host = "127.0.0.1", .port = port, .connectTimeout = 5s},
                                         kMqttLogTopic, out, {});
    ASSERT_FALSE(st.Ok());
    EXPECT_TRUE(st.Err().Is(common::ErrorKind::Io)) << st.Err().Text();
    EXPECT_EQ(st.Err().Text().rfind(
                  "the MQTT broker is not reachable at 127.0.0.1:" + std::to_string(port), 0),
              0u)
        << st.Err().Text();
}

}  // namespace
}  // namespace ovractl
