#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "TempFolder.h"
#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"
#include "amp/link/LogPublisher.h"

namespace amp {
namespace {
namespace fs = std::filesystem;

TEST(MqttLogTest, UnreachableBrokerTurnsPublishingOff) {
    const test::TempFolder dir{fs::temp_directory_path() /
                               ("mqtt-log-test-" + std::to_string(::getpid()))};
    std::ostringstream console;
    // Port 9 (discard) on loopback: nothing listens there, the connection is refused.
    AmpSettings settings;
    settings.logFile = dir / "swdl.log";
    settings.mqttPort = 9;
    settings.console = &console;
    settings.dltListen.port = 0;
    AmpInterfaceTemplate amp(settings);
    ASSERT_TRUE(amp.LoadConfig().Ok());

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(amp.MqttLoad().Ok()) << "MqttLoad never reports an error";
    amp.Mqtt().MqttLog("dropped");
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(amp.Mqtt().MqttValid());
    EXPECT_TRUE(out.starts_with("token error ")) << out;
    EXPECT_TRUE(out.ends_with("\r\n")) << out;
}

}  // namespace
}  // namespace amp
