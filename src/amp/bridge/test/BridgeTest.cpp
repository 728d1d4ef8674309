#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "TempFolder.h"
#include "amp/Capabilities.h"
#include "amp/bridge/Bridge.h"
#include "amp/bridge/CommandBytes.h"
#include "amp/link/testing/FakeLink.h"
#include "logger/DeviceLogger.h"

namespace amp::bridge {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::uint8_t command, std::string_view text = {}) {
    std::string all(1, static_cast<char>(command));
    all += text;
    return {all.begin(), all.end()};
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The bridge with every capability it routes to, wired as the service wires them, on a closed
// link to a device that would refuse everything; the link's logger writes to `console_`.
// The preset call's file in `dir`, the rest as the service has it.
AmpSettings settingsIn(const fs::path& dir) {
    AmpSettings s;
    s.defaultEqFile = dir / "DefaultEQ.hex";
    return s;
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
        // ctest runs each test in its own process, side by side: one folder per test.
        : dir_{fs::temp_directory_path() /
               ("bridge-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())} {
        link_.SetOpen(false);
        link_.SetLogger(logger::NewDeviceLogger(dir_ / "swdl.log", "debug", console_));
    }

    test::TempFolder dir_;
    std::ostringstream console_;
    link_testing::FakeLink link_{link_testing::FakeLink::AnswerEveryRequest(1)};
    Capabilities caps_{link_, settingsIn(dir_)};
    Bridge& bridge_ = caps_.bridge;
};

// The handlers the bridge registers are the command table's: every byte whose entry names a
// SerialRead or SerialWrite handler has one in that direction, and no other byte has one. The
// link status (byte LinkStatus) is answered by the bridge itself and counts as a read handler.
TEST_F(BridgeTest, RegisteredHandlersAreTheCommandTablesEntries) {
    std::vector<std::uint8_t> reads, writes;
    for (const CommandByte& entry : kCommandBytes) {
        if (!entry.readHandler.empty()) reads.push_back(entry.value);
        if (!entry.writeHandler.empty()) writes.push_back(entry.value);
    }
    std::sort(reads.begin(), reads.end());
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(bridge_.ReadBytes(), reads);
    EXPECT_EQ(bridge_.WriteBytes(), writes);
}

TEST_F(BridgeTest, ReadRequestsByCommandByte) {
    const std::string version = R"({"method":"version","type":"read","body":{}})";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> request;
        std::string want;
    } cases[] = {
        {"empty request", {}, std::string("\x00\x02", 2)},
        {"link status while closed", bytes(3), R"({"rc":1})"},
        {"service version", bytes(9, version),
         R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})"},
        {"version with type write", bytes(9, R"({"method":"version","type":"write","body":{}})"),
         ""},
        {"version with method case changed", bytes(9, R"({"method":"Version","type":"read"})"), ""},
        {"byte 9 without payload", bytes(9), ""},
        {"unknown module", bytes('{', R"("module":"foo"})"), ""},
        {"byte 2 is not JSON", bytes(2, R"({"module":"gain"})"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text(bridge_.AmpReadData(c.request)), c.want) << c.name;
}

TEST_F(BridgeTest, ReqResReportsInvalidJsonAndUnknownModules) {
    auto bad = bridge_.AmpReqRes("\x02{");
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Text(), "invalid json");
    auto unknown = bridge_.AmpReqRes(R"({"module":"foo"})");
    ASSERT_FALSE(unknown.Ok());
    EXPECT_EQ(unknown.Err().Text(), "error");
}

TEST_F(BridgeTest, WriteDataCountsAndLogsTheRequest) {
    EXPECT_EQ(bridge_.AmpWriteData({}), 1);
    EXPECT_EQ(bridge_.AmpWriteData({7}), 0);
    EXPECT_EQ(bridge_.AmpWriteData({5, 1}), 0);
    EXPECT_NE(console_.str().find("\tWARN\t\r\namp Write Data [5 1]\r\n"), std::string::npos)
        << console_.str();
}

}  // namespace
}  // namespace amp::bridge
