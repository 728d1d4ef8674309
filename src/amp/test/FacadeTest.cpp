// The service's operations through the facade, on a link that is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpService.h"
#include "amp/AmpSettings.h"

namespace amp {
namespace {
namespace fs = std::filesystem;

// Each test gets its own folder, console stream and amp object. Declaration order matters: amp_ is
// built from settings(), which reads dir_ and stores the address of console_, so both must exist
// before amp_ and outlive it.
class FacadeTest : public ::testing::Test {
protected:
    FacadeTest()
        : dir_{fs::temp_directory_path() / ("facade-test-" + std::to_string(::getpid()))},
          amp_(settings()) {
        // A failed load is recorded here, but the test body still runs.
        EXPECT_TRUE(amp_.LoadConfig().Ok());
    }
    AmpSettings settings() {
        AmpSettings s;
        s.logFile = dir_ / "swdl.log";
        s.console = &console_;
        s.dltListen.port = 0;
        return s;
    }

    test::TempFolder dir_;
    std::ostringstream console_;
    AmpInterfaceTemplate amp_;
};

TEST_F(FacadeTest, OperationsOnAClosedLink) {
    auto service = NewAmpService(amp_);
    // The reply is the given text followed by "test", so empty input leaves just the suffix.
    EXPECT_EQ(*service->SayHello("abc"), "abctest");
    EXPECT_EQ(*service->SayHello(""), "test");

    // The name is accepted unchecked, even empty, and setting it does not open the link: the
    // setters below still find it closed.
    EXPECT_TRUE(service->SerialSetName(""));
    EXPECT_EQ(service->SerialGetName(), "");
    EXPECT_TRUE(service->SerialSetName("/dev/ttyACM7"));
    EXPECT_EQ(service->SerialGetName(), "/dev/ttyACM7");

    EXPECT_EQ(service->SerialWrite({1, '{', '}'}), 1) << "a closed link writes nothing";

    std::vector<common::Result<std::string>> setters;
    setters.push_back(service->AmpGainSet(0, {}));
    setters.push_back(service->AmpBiquadSet(0, 1, {}));
    setters.push_back(service->AmpBiquadsSet(0, {}));
    setters.push_back(service->AmpMixerSet(3, {}));
    setters.push_back(service->AmpLimitSet(0, {}));
    setters.push_back(service->AmpDelaySet(0, {}));
    setters.push_back(service->AmpFlashCmd("x"));
    for (const auto& r : setters) {
        // Stops before Err() is read from a result that holds no error.
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Text(), "Serial is Close");
    }
}

}  // namespace
}  // namespace amp
