/*
 * Checks the device logger end to end, through a real file in the temporary directory and a string
 * stream as console, and checks TextLine's layout on its own. The time test looks at positions and
 * characters that hold in any time zone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "logger/DeviceLogger.h"

namespace logger {
namespace {
namespace fs = std::filesystem;

TEST(DeviceLoggerTest, ConsoleShowsCapitalsAndFileLowerCase) {
    fs::path dir = fs::temp_directory_path() / ("device-logger-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::ostringstream console;
    {
        // The inner scope destroys the logger, and with it the sinks and the file handle, before
        // the file is read.
        auto log = NewDeviceLogger(dir / "swdl.log", "info", console);
        log->debug("only on the console");
        log->info("hello {}", 42);
    }
    std::ifstream in(dir / "swdl.log");
    std::string file((std::istreambuf_iterator<char>(in)), {});
    fs::remove_all(dir);

    EXPECT_NE(file.find("\tinfo\thello 42\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("only on the console"), std::string::npos) << "file level is info";
    EXPECT_NE(console.str().find("\tINFO\thello 42\n"), std::string::npos);
    EXPECT_NE(console.str().find("\tDEBUG\tonly on the console\n"), std::string::npos);
}

TEST(DeviceLoggerTest, TimeHasMillisecondsAndZone) {
    using namespace std::chrono;
    auto line = TextLine(sys_days{2026y / March / 1} + 14h + 5min + 9s + 42ms, spdlog::level::warn,
                         "m", false);
    // The zone depends on the machine: Z for UTC, else +hhmm/-hhmm.
    ASSERT_GE(line.size(), 24u);
    // The date and time take 19 characters ("2026-03-01T14:05:09"), so the milliseconds fill 19 to
    // 22 and the zone starts at 23.
    EXPECT_EQ(line.substr(19, 4), ".042") << line;
    EXPECT_TRUE(line[23] == 'Z' || line[23] == '+' || line[23] == '-') << line;
    EXPECT_TRUE(line.ends_with("\twarn\tm\n")) << line;
}

}  // namespace
}  // namespace logger
