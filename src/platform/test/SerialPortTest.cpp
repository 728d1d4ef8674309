/*
 * Exercises the system's serial ports without hardware: each test opens a pseudo-terminal pair,
 * plays the device on the master side and opens the slave path as the host would. The tests cover
 * bytes in both directions, a read that times out, Close during a read, exclusive opening and the
 * texts of failed opens. They need a POSIX system.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/PseudoTerminal.h"
#include "platform/SerialPort.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Views the caller's characters without copying them, so they must live until the Write returns.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// Reads until `want` bytes arrived or a read returns nothing for a second.
std::string readSome(SerialPort& port, std::size_t want) {
    std::string got;
    std::vector<std::uint8_t> buf(256);
    while (got.size() < want) {
        auto n = port.Read(buf, 1000ms);
        // An error and a time-out both end the loop with what has arrived so far, so a broken line
        // shows up as a failed comparison instead of a hang.
        if (!n.Ok() || *n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return got;
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pty = PseudoTerminal::Open();
        ASSERT_TRUE(pty.Ok()) << pty.Err().Text();
        pty_ = std::move(pty).Value();
    }
    std::unique_ptr<PseudoTerminal> pty_;
};

TEST_F(PtyTest, BytesPassBothWaysUnchanged) {
    auto port = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_TRUE(port.Ok()) << port.Err().Text();
    // Raw mode on both sides: CR, LF and control bytes arrive as sent, nothing is echoed.
    const std::string toDevice = "\t\x06QUJD\r\n\x14\x04\x03\n";
    ASSERT_TRUE((*port)->Write(bytes(toDevice)).Ok());
    EXPECT_EQ(readSome(pty_->Master(), toDevice.size()), toDevice);
    const std::string toHost = "line one\r\n\x00\xff\n";
    ASSERT_TRUE(pty_->Master().Write(bytes(toHost)).Ok());
    EXPECT_EQ(readSome(**port, toHost.size()), toHost);
    std::vector<std::uint8_t> buf(16);
    auto echo = pty_->Master().Read(buf, 0ms);
    ASSERT_TRUE(echo.Ok());
    EXPECT_EQ(*echo, 0u) << "the host's bytes were echoed back to the device side";
}

TEST_F(PtyTest, ReadWithNothingPendingReturnsZeroAfterTimeout) {
    auto port = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_TRUE(port.Ok());
    std::vector<std::uint8_t> buf(16);
    auto n = (*port)->Read(buf, 10ms);
    ASSERT_TRUE(n.Ok());
    EXPECT_EQ(*n, 0u);
}

TEST_F(PtyTest, CloseWakesABlockedReadAndLaterCallsFail) {
    auto opened = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_TRUE(opened.Ok());
    auto& port = *opened.Value();
    // Starts as a success with 0 bytes, so the check for failure below passes only if the thread
    // stored an error.
    common::Result<std::size_t> readResult = std::size_t{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buf(16);
        readResult = port.Read(buf, kWaitForever);
    });
    ASSERT_TRUE(port.Close().Ok());
    // The read has no time-out, so this join returns only because Close ends it. Joining first
    // also makes `readResult` safe to read here.
    reader.join();
    ASSERT_FALSE(readResult.Ok());
    EXPECT_EQ(readResult.Err().Kind(), common::ErrorKind::Closed);
    auto w = port.Write(bytes("x"));
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Err().Kind(), common::ErrorKind::Closed);
    EXPECT_TRUE(port.Close().Ok()) << "a second Close must be harmless";
}

TEST_F(PtyTest, PortIsExclusiveUntilClosedAndMasterSurvivesReopen) {
    auto first = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_TRUE(first.Ok());
    auto second = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_FALSE(second.Ok());
    EXPECT_EQ(second.Err().Text(), kPortBusy);
    // `first` still exists after this, so the next open shows that Close itself gives up the hold,
    // not the destructor.
    ASSERT_TRUE((*first)->Close().Ok());

    auto again = OpenSerialPort(pty_->SlavePath(), 115200);
    ASSERT_TRUE(again.Ok()) << again.Err().Text();
    ASSERT_TRUE((*again)->Write(bytes("after reopen\n")).Ok());
    EXPECT_EQ(readSome(pty_->Master(), 13), "after reopen\n");
}

struct OpenFailureCase {
    const char* label;
    std::string path;
    int baud;
    std::string_view text;
};

TEST_F(PtyTest, OpenFailuresCarryTheirTexts) {
    char tmpl[] = "/tmp/ovra-not-a-tty-XXXXXX";
    // mkstemp writes the real name over the X's in `tmpl`, so the table below, which copies the
    // path, must be built after it.
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const OpenFailureCase cases[] = {
        {"missing device", "/dev/ovra-no-such-port", 115200, kPortNotFound},
        {"missing pseudo-terminal", "/dev/pts/987654", 115200, kPortNotFound},
        {"not a terminal", tmpl, 115200, kInvalidPort},
        {"unsupported speed", pty_->SlavePath(), 12345, kInvalidPort},
    };
    for (const auto& c : cases) {
        // The regular file goes straight to the termios opener, so that its refusal of something
        // that is no terminal is what gets tested; the other paths take the usual route.
        auto r = c.path == tmpl ? OpenTermiosPort(c.path, c.baud) : OpenSerialPort(c.path, c.baud);
        ASSERT_FALSE(r.Ok()) << c.label;
        EXPECT_EQ(r.Err().Text(), c.text) << c.label;
        EXPECT_EQ(r.Err().Kind(), common::ErrorKind::Io) << c.label;
    }
    ::close(fd);
    std::remove(tmpl);
}

}  // namespace
}  // namespace platform
