#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>

#include "SignalWatcher.h"

namespace cmd::amp {
namespace {

// Ctrl+C sent to this process's console group reaches the watcher's callback as "interrupt",
// on the watcher's thread rather than the system's handler thread.
TEST(SignalWatcherWin32, CtrlCReportsInterrupt) {
    // A test run without a console (Wine from a script) gets one of its own to send to.
    if (GetConsoleWindow() == nullptr) AllocConsole();
    auto watcher = NewSignalWatcher();
    std::promise<std::string> name;
    auto got = name.get_future();
    watcher->Start([&name](std::string signal) { name.set_value(std::move(signal)); });

    // Wine started without a terminal has no console to deliver the event through.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "no console to send Ctrl+C to (error " << GetLastError() << ")";
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "no interrupt reported";
    EXPECT_EQ(got.get(), "interrupt");
}

}  // namespace
}  // namespace cmd::amp
