#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/MemorySerialLine.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads `want` bytes and no more, or less when a read returns nothing for a second.
std::string readSome(SerialPort& port, std::size_t want) {
    std::string got;
    std::vector<std::uint8_t> buf(100);  // smaller than most messages: reads in pieces
    while (got.size() < want) {
        auto n = port.Read(std::span(buf).first(std::min(buf.size(), want - got.size())), 1000ms);
        if (!n.Ok() || *n == 0) break;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return got;
}

// Starts a read of `port` on a thread of its own; the result comes through the future.
std::future<common::Result<std::size_t>> readAsync(SerialPort& port,
                                                   std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [&port, timeout] {
        std::vector<std::uint8_t> buf(64);
        return port.Read(buf, timeout);
    });
}

// A blocked call has not returned after a short while.
template <class T>
bool stillBlocked(std::future<T>& f) {
    return f.wait_for(100ms) == std::future_status::timeout;
}

// Every case runs in both directions: host to device and device to host.
struct Direction {
    const char* name;
    bool hostWrites;
};

class LineTest : public ::testing::TestWithParam<Direction> {
protected:
    void SetUp() override {
        line_ = MemorySerialLine::Create("SIM1", 256);
        auto host = line_->OpenHostEnd();
        ASSERT_TRUE(host.Ok()) << host.Err().Text();
        host_ = std::move(host).Value();
    }
    SerialPort& writer() { return GetParam().hostWrites ? *host_ : line_->DeviceEnd(); }
    SerialPort& reader() { return GetParam().hostWrites ? line_->DeviceEnd() : *host_; }

    std::shared_ptr<MemorySerialLine> line_;
    std::unique_ptr<SerialPort> host_;
};

TEST_P(LineTest, BytesPassUnchangedAndInOrder) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Several writes, more bytes than the line buffers at once: the writer waits for the reader.
    auto wrote = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i)
            if (!writer().Write(bytes(all), 5000ms).Ok()) return false;
        return true;
    });
    EXPECT_EQ(readSome(reader(), 4 * all.size()), all + all + all + all);
    EXPECT_TRUE(wrote.get());
    std::vector<std::uint8_t> buf(8);
    auto echo = writer().Read(buf, 0ms);
    ASSERT_TRUE(echo.Ok());
    EXPECT_EQ(*echo, 0u) << "the writer's bytes came back to its own end";
}

TEST_P(LineTest, AReadWithNothingPendingReturnsNothingOnceItsTimeoutPassed) {
    std::vector<std::uint8_t> buf(8);
    for (auto timeout : {0ms, 30ms}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto n = reader().Read(buf, timeout);
        ASSERT_TRUE(n.Ok()) << n.Err().Text();
        EXPECT_EQ(*n, 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout);
    }
}

TEST_P(LineTest, ABlockedReadReturnsWhenBytesArrive) {
    auto read = readAsync(reader(), kWaitForever);
    ASSERT_TRUE(stillBlocked(read));
    ASSERT_TRUE(writer().Write(bytes("abc")).Ok());
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto n = read.get();
    ASSERT_TRUE(n.Ok()) << n.Err().Text();
    EXPECT_EQ(*n, 3u);
}

TEST_P(LineTest, CloseWakesTheBlockedReaderOfItsEndAndLaterCallsFail) {
    auto read = readAsync(reader(), kWaitForever);
    ASSERT_TRUE(stillBlocked(read));
    ASSERT_TRUE(reader().Close().Ok());
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto n = read.get();
    ASSERT_FALSE(n.Ok());
    EXPECT_EQ(n.Err().Kind(), common::ErrorKind::Closed);
    std::vector<std::uint8_t> buf(8);
    EXPECT_EQ(reader().Read(buf, 0ms).Err().Kind(), common::ErrorKind::Closed);
    EXPECT_EQ(reader().Write(bytes("x")).Err().Kind(), common::ErrorKind::Closed);
    EXPECT_TRUE(reader().Close().Ok()) << "a second Close does nothing";
}

TEST_P(LineTest, AWriterWaitsWhileTheLineIsFullUntilItsTimeout) {
    const std::string full(256, 'f');
    ASSERT_TRUE(writer().Write(bytes(full), 1000ms).Ok());
    auto more = writer().Write(bytes("g"), 30ms);
    ASSERT_FALSE(more.Ok());
    EXPECT_EQ(more.Err().Kind(), common::ErrorKind::Io);
    EXPECT_EQ(more.Err().Text(), "write: timed out");
    // Room made by the reader lets a waiting writer go on.
    auto waiting = std::async(std::launch::async,
                              [&] { return writer().Write(bytes("h"), kWaitForever).Ok(); });
    ASSERT_TRUE(stillBlocked(waiting));
    EXPECT_EQ(readSome(reader(), 256), full);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(readSome(reader(), 1), "h");
}

TEST_P(LineTest, CloseWakesAWriterWaitingOnAFullLine) {
    ASSERT_TRUE(writer().Write(bytes(std::string(256, 'f')), 1000ms).Ok());
    auto waiting =
        std::async(std::launch::async, [&] { return writer().Write(bytes("g"), kWaitForever); });
    ASSERT_TRUE(stillBlocked(waiting));
    ASSERT_TRUE(writer().Close().Ok());
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto st = waiting.get();
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Kind(), common::ErrorKind::Closed);
}

INSTANTIATE_TEST_SUITE_P(BothWays, LineTest,
                         ::testing::Values(Direction{"HostToDevice", true},
                                           Direction{"DeviceToHost", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// The host's end is held by one opener at a time and opened again after Close, while the
// device's end lives on, as a pseudo-terminal whose simulator keeps its own handle.
TEST(MemorySerialLineTest, TheHostEndIsHeldExclusivelyAndReopensWhileTheDeviceLivesOn) {
    auto line = MemorySerialLine::Create("SIM1");
    auto first = line->OpenHostEnd();
    ASSERT_TRUE(first.Ok());
    EXPECT_EQ((*first)->Name(), "SIM1");
    auto second = line->OpenHostEnd();
    ASSERT_FALSE(second.Ok());
    EXPECT_EQ(second.Err().Text(), kPortBusy);

    // The device's reader stays blocked across the host closing and opening the port again.
    auto deviceRead = readAsync(line->DeviceEnd(), kWaitForever);
    ASSERT_TRUE((*first)->Write(bytes("one")).Ok());
    ASSERT_EQ(deviceRead.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(deviceRead.get().Value(), 3u);
    deviceRead = readAsync(line->DeviceEnd(), kWaitForever);
    ASSERT_TRUE((*first)->Close().Ok());
    ASSERT_TRUE(stillBlocked(deviceRead)) << "the host closing ended the device's read";

    auto again = line->OpenHostEnd();
    ASSERT_TRUE(again.Ok()) << again.Err().Text();
    ASSERT_TRUE((*again)->Write(bytes("two")).Ok());
    ASSERT_EQ(deviceRead.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(deviceRead.get().Value(), 3u);
    ASSERT_TRUE(line->DeviceEnd().Write(bytes("answer")).Ok());
    EXPECT_EQ(readSome(**again, 6), "answer");

    // The closed opening stays closed: it neither reads nor writes on the new one's line.
    std::vector<std::uint8_t> buf(8);
    EXPECT_EQ((*first)->Read(buf, 0ms).Err().Kind(), common::ErrorKind::Closed);
    EXPECT_EQ((*first)->Write(bytes("stale")).Err().Kind(), common::ErrorKind::Closed);
    EXPECT_TRUE((*first)->Close().Ok());
    ASSERT_FALSE(line->OpenHostEnd().Ok()) << "closing a stale opening freed the port";

    // Dropping the port without Close frees it too.
    again.Value().reset();
    EXPECT_TRUE(line->OpenHostEnd().Ok());
}

TEST(MemorySerialLineTest, WhatTheDeviceSendsWhileNobodyHoldsThePortIsLost) {
    auto line = MemorySerialLine::Create("SIM1");
    ASSERT_TRUE(line->DeviceEnd().Write(bytes("before anyone")).Ok());
    auto host = line->OpenHostEnd();
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(line->DeviceEnd().Write(bytes("unread")).Ok());
    ASSERT_TRUE((*host)->Write(bytes("request")).Ok());
    ASSERT_TRUE((*host)->Close().Ok());

    // What the host sent is on its way to the device; what it did not read is gone.
    EXPECT_EQ(readSome(line->DeviceEnd(), 7), "request");
    auto next = line->OpenHostEnd();
    ASSERT_TRUE(next.Ok());
    std::vector<std::uint8_t> buf(32);
    EXPECT_EQ((*next)->Read(buf, 0ms).Value(), 0u);
    ASSERT_TRUE(line->DeviceEnd().Write(bytes("fresh")).Ok());
    EXPECT_EQ(readSome(**next, 5), "fresh");
}

// The cable pulled: the device's end closes while the host holds the port and waits.
TEST(MemorySerialLineTest, ClosingTheDeviceEndHangsUpTheHost) {
    auto line = MemorySerialLine::Create("SIM1");
    auto host = line->OpenHostEnd();
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(line->DeviceEnd().Write(bytes("last")).Ok());
    ASSERT_TRUE(line->DeviceEnd().Close().Ok());
    EXPECT_EQ(readSome(**host, 4), "last") << "bytes under way are still read";

    auto read = readAsync(**host, kWaitForever);
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto n = read.get();
    ASSERT_FALSE(n.Ok());
    EXPECT_EQ(n.Err().Kind(), common::ErrorKind::Closed);
    auto w = (*host)->Write(bytes("anyone?"));
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Err().Kind(), common::ErrorKind::Io);
    ASSERT_TRUE((*host)->Close().Ok());
    auto reopen = line->OpenHostEnd();
    ASSERT_FALSE(reopen.Ok());
    EXPECT_EQ(reopen.Err().Text(), kPortNotFound);
}

// A reader blocked on the host's end while the cable is pulled wakes at once.
TEST(MemorySerialLineTest, ClosingTheDeviceEndWakesTheHostsBlockedReader) {
    auto line = MemorySerialLine::Create("SIM1");
    auto host = line->OpenHostEnd();
    ASSERT_TRUE(host.Ok());
    auto read = readAsync(**host, kWaitForever);
    ASSERT_TRUE(stillBlocked(read));
    ASSERT_TRUE(line->DeviceEnd().Close().Ok());
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get().Err().Kind(), common::ErrorKind::Closed);
}

// One reader and several writers at once on a line that is full most of the time: no byte is
// lost or doubled (the callers serialise whole frames themselves, as on the system's ports).
TEST(MemorySerialLineTest, ConcurrentWritersOfOneEndLoseNoByte) {
    auto line = MemorySerialLine::Create("SIM1", 64);
    auto host = line->OpenHostEnd();
    ASSERT_TRUE(host.Ok());
    constexpr int kWriters = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE((*host)->Write(bytes("0123456789")).Ok());
        });
    const std::string got = readSome(line->DeviceEnd(), kWriters * kEach * 10);
    for (auto& t : writers) t.join();
    ASSERT_EQ(got.size(), std::size_t{kWriters * kEach * 10});
    for (char digit = '0'; digit <= '9'; ++digit)
        EXPECT_EQ(std::count(got.begin(), got.end(), digit), kWriters * kEach) << digit;
}

}  // namespace
}  // namespace platform
