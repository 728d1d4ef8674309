// The broker against the Paho MQTT C++ client, the library the service itself publishes with.

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "RawClient.h"
#include "mqtt/Broker.h"

// The Paho libraries come uninstrumented: ThreadSanitizer does not see the atomic reference
// counts of the shared pointers they hand across their threads and reports the frees as races.
// Read only by a ThreadSanitizer build.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpaho-mqttpp3.so\n"
           "race:libpaho-mqtt3as.so\n";
}

namespace mqtt::test {
namespace {

class PahoCppTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        BrokerOptions o;
        o.port = 0;
        broker_ = std::make_unique<Broker>(o);
        ASSERT_TRUE(broker_->AddListener().Ok());
        ASSERT_TRUE(broker_->Serve().Ok());
        uri_ = "tcp://127.0.0.1:" + std::to_string(broker_->Port());
    }

    mqtt::connect_options Options() const {
        mqtt::connect_options o;
        o.set_mqtt_version(GetParam());
        o.set_clean_session(true);
        o.set_keep_alive_interval(30);
        o.set_connect_timeout(10);
        return o;
    }

    std::unique_ptr<Broker> broker_;
    std::string uri_;
};

TEST_P(PahoCppTest, PublishAndConsume) {
    try {
        mqtt::async_client cli(uri_, "ovra-test-" + std::to_string(GetParam()));
        cli.start_consuming();
        ASSERT_TRUE(cli.connect(Options())->wait_for(10s));
        ASSERT_TRUE(cli.subscribe("mcu/#", 2)->wait_for(10s));

        // As the service does: QoS 0, not retained, without waiting for delivery.
        cli.publish("mcu/log", "2026-03-01 14:05:09.042: banner", 0, false);
        ASSERT_TRUE(cli.publish("mcu/q1", "one", 1, false)->wait_for(10s));
        ASSERT_TRUE(cli.publish("mcu/q2", "two", 2, false)->wait_for(10s));

        const std::pair<const char*, const char*> want[] = {
            {"mcu/log", "2026-03-01 14:05:09.042: banner"}, {"mcu/q1", "one"}, {"mcu/q2", "two"}};
        int qos = 0;
        for (const auto& [topic, payload] : want) {
            mqtt::const_message_ptr m;
            ASSERT_TRUE(cli.try_consume_message_for(&m, 10s)) << "no message on " << topic;
            ASSERT_TRUE(m);
            EXPECT_EQ(m->get_topic(), topic);
            EXPECT_EQ(m->to_string(), payload);
            EXPECT_EQ(m->get_qos(), qos++);
        }
        EXPECT_TRUE(cli.disconnect()->wait_for(10s));
    } catch (const mqtt::exception& e) {
        FAIL() << "paho: " << e.what();
    }
}

// The service's client reconnects by itself after it lost the connection; here the broker
// drops it because another connection takes its client identifier.
TEST_P(PahoCppTest, AutomaticReconnectAfterDrop) {
    try {
        RawClient watcher(broker_->Port());
        ASSERT_TRUE(watcher.Handshake(ClientConnect("watcher")));
        ASSERT_TRUE(watcher.Subscribe(1, {{"mcu/log", 0}}));

        const std::string id = "ovra-reconnect-" + std::to_string(GetParam());
        mqtt::async_client cli(uri_, id);
        std::atomic<int> connects{0};
        cli.set_connected_handler([&](const std::string&) { ++connects; });
        auto opts = Options();
        opts.set_automatic_reconnect(1, 600);
        ASSERT_TRUE(cli.connect(opts)->wait_for(10s));
        {
            RawClient thief(broker_->Port());
            ASSERT_TRUE(thief.Handshake(ClientConnect(id)));
            // Paho comes back with the same identifier and takes the session back.
            EXPECT_TRUE(thief.ExpectClosed(15s));
        }
        // The broker closed the thief on Paho's CONNECT; Paho has its CONNACK a moment later.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (connects.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(connects.load(), 2);
        ASSERT_TRUE(cli.publish("mcu/log", "after reconnect", 1, false)->wait_for(10s));
        EXPECT_TRUE(watcher.ExpectPublish("mcu/log", "after reconnect"));
        cli.disconnect()->wait_for(10s);
    } catch (const mqtt::exception& e) {
        FAIL() << "paho: " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, PahoCppTest,
                         ::testing::Values(MQTTVERSION_3_1, MQTTVERSION_3_1_1), [](const auto& tc) {
                             return tc.param == MQTTVERSION_3_1 ? "V31" : "V311";
                         });

}  // namespace
}  // namespace mqtt::test
