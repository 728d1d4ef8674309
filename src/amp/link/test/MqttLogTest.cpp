#include <gtest/gtest.h>

#include <string>

#include "amp/link/LogPublisher.h"

namespace amp::link {
namespace {

TEST(MqttLogTest, UnreachableBrokerTurnsPublishingOff) {
    // Port 9 (discard) on loopback: nothing listens there, the connection is refused.
    LogPublisher publisher("127.0.0.1", 9);

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(publisher.MqttLoad().Ok()) << "MqttLoad never reports an error";
    publisher.MqttLog("dropped");
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(publisher.MqttValid());
    EXPECT_TRUE(out.starts_with("token error ")) << out;
    EXPECT_TRUE(out.ends_with("\r\n")) << out;
}

}  // namespace
}  // namespace amp::link
