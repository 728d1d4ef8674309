// The serial transport, sessions and commands against the simulated amplifier over a real
// serial line: in the Windows build a COM port that Wine maps to the simulator's
// pseudo-terminal, in a native build the pseudo-terminal itself. The port comes from the
// environment variable OVRA_TEST_PORT. Prints the round-trip and transfer times it measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "nmserial/DeviceIdentity.h"
#include "nmserial/SerialSesn.h"
#include "nmserial/SerialXport.h"
#include "platform/PortList.h"
#include "platform/SerialPort.h"
#include "xact/Cmds.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kChunk = 200;  // the device link's tune transfer chunk
constexpr int kVersionRounds = 20;
const sesn::TxOptions kTx{std::chrono::milliseconds(3000), 2};

std::string testPort() {
    const char* port = std::getenv("OVRA_TEST_PORT");
    return port ? port : "";
}

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One transport and one request session over the port for the whole suite, as the device link
// keeps them.
class ComPortTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(testPort().empty()) << "OVRA_TEST_PORT names no port";
        nmserial::XportCfg cfg;
        cfg.DevPath = testPort();
        xport_ = std::make_shared<nmserial::SerialXport>(cfg);
        auto started = xport_->Start();
        ASSERT_TRUE(started.Ok()) << started.Err().Text();
        auto built = xport_->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::Nmp});
        ASSERT_TRUE(built.Ok()) << built.Err().Text();
        sesn_ = *built;
        auto opened = sesn_->Open();
        ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
    }

    static void TearDownTestSuite() {
        if (sesn_ && sesn_->IsOpen()) (void)sesn_->Close();
        sesn_.reset();
        if (xport_) (void)xport_->Stop();
        xport_.reset();
    }

    void SetUp() override {
        if (!sesn_) GTEST_SKIP() << "the transport did not start";
    }

    // The whole parameter memory, read in the device link's chunks up to the device's "max".
    static common::Result<Bytes> readMemory() {
        Bytes memory;
        std::uint32_t max = kChunk;
        while (memory.size() < max) {
            xact::TuneReadCmd cmd;
            cmd.SetTxOptions(kTx);
            cmd.Req.Address = static_cast<std::uint32_t>(memory.size());
            cmd.Req.Len = std::min<std::uint32_t>(kChunk, max - cmd.Req.Address);
            auto r = cmd.Run(*sesn_);
            if (!r.Ok()) return r.Err();
            if (!r->Rsp || r->Rsp->Rc != 0 || !r->Rsp->Data || r->Rsp->Data->empty())
                return common::Error("tune read at " + std::to_string(cmd.Req.Address) + " failed");
            max = r->Rsp->Max;
            memory.insert(memory.end(), r->Rsp->Data->begin(), r->Rsp->Data->end());
        }
        return memory;
    }

    // Writes `memory` from address 0 in chunks, as one run (continued, ..., last).
    static common::Status writeMemory(const Bytes& memory) {
        const auto n = static_cast<std::uint32_t>(memory.size());
        for (std::uint32_t e = 0; e < n; e += kChunk) {
            const std::uint32_t f = std::min(kChunk, n - e);
            xact::TuneWriteCmd cmd;
            cmd.SetTxOptions(kTx);
            cmd.Req.Address = e;
            cmd.Req.Len = f;
            cmd.Req.Op = n <= kChunk ? 1 : (e + f < n ? 0 : 2);
            cmd.Req.Data = Bytes(memory.begin() + static_cast<std::ptrdiff_t>(e),
                                 memory.begin() + static_cast<std::ptrdiff_t>(e + f));
            auto r = cmd.Run(*sesn_);
            if (!r.Ok()) return r.Err();
            if (r->Status() != 0)
                return common::Error("tune write at " + std::to_string(e) + ": rc " +
                                     std::to_string(r->Status()));
        }
        return common::Ok();
    }

    static inline std::shared_ptr<nmserial::SerialXport> xport_;
    static inline sesn::SesnPtr sesn_;
};

TEST_F(ComPortTest, SystemListsThePort) {
#ifndef _WIN32
    GTEST_SKIP() << "pseudo-terminals are not enumerated as serial ports";
#endif
    auto listing = platform::SystemPortLister().List();
    ASSERT_FALSE(listing.Err) << listing.Err->Text();
    std::vector<std::string> names;
    for (const auto& p : listing.Ports) names.push_back(p.Name);
    EXPECT_NE(std::find(names.begin(), names.end(), testPort()), names.end())
        << testPort() << " not among " << ::testing::PrintToString(names);
}

TEST_F(ComPortTest, VersionRoundTrip) {
    std::vector<double> times;
    for (int i = 0; i < kVersionRounds; ++i) {
        xact::VersionReadCmd cmd;
        cmd.SetTxOptions(kTx);
        const auto t0 = Clock::now();
        auto r = cmd.Run(*sesn_);
        times.push_back(msSince(t0));
        ASSERT_TRUE(r.Ok()) << r.Err().Text();
        ASSERT_TRUE(r->Rsp);
        EXPECT_EQ(r->Rsp->Version, nmserial::kDeviceIdentity);
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "figure: version round trip over %d rounds: median %.2f ms, min %.2f ms, "
        "max %.2f ms\n",
        kVersionRounds, times[times.size() / 2], times.front(), times.back());
}

TEST_F(ComPortTest, FullMemoryReadAndWrite) {
    auto t0 = Clock::now();
    auto original = readMemory();
    const double readMs = msSince(t0);
    ASSERT_TRUE(original.Ok()) << original.Err().Text();
    ASSERT_GT(original->size(), kChunk) << "a memory of one chunk shows no chunking";
    std::printf("figure: full memory read (%zu bytes): %.1f ms\n", original->size(), readMs);

    // A pattern that differs from the original in every byte, then the original again: each
    // write must land whole and in place.
    Bytes pattern(original->size());
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(~(*original)[i]);
    t0 = Clock::now();
    auto written = writeMemory(pattern);
    const double writeMs = msSince(t0);
    ASSERT_TRUE(written.Ok()) << written.Err().Text();
    std::printf("figure: full memory write (%zu bytes): %.1f ms\n", pattern.size(), writeMs);
    auto back = readMemory();
    ASSERT_TRUE(back.Ok()) << back.Err().Text();
    EXPECT_EQ(*back, pattern);

    ASSERT_TRUE(writeMemory(*original).Ok());
    auto restored = readMemory();
    ASSERT_TRUE(restored.Ok()) << restored.Err().Text();
    EXPECT_EQ(*restored, *original);
}

TEST_F(ComPortTest, ReceivesDeviceLogFrame) {
    auto built = xport_->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::CoapServer});
    ASSERT_TRUE(built.Ok()) << built.Err().Text();
    sesn::SesnPtr dlt = *built;
    ASSERT_TRUE(dlt->Open().Ok());
    dlt->RxDltSesn();
    // The simulator sends log frames several times a second; RxDlt waits at most its own bound.
    auto chunk = dlt->RxDlt();
    (void)dlt->Close();
    ASSERT_TRUE(chunk.Ok()) << chunk.Err().Text();
    EXPECT_FALSE(chunk->empty());
}

// The port on its own, after the transport let it go: a read blocked on it ends when another
// thread closes the port. (That a second open fails is the COM port driver's doing on Windows;
// Wine's serial ports do not enforce it, so it is not checked here.)
TEST(ComPortRaw, CloseEndsBlockedRead) {
    ASSERT_FALSE(testPort().empty());
    auto first = platform::OpenSerialPort(testPort(), 115200);
    ASSERT_TRUE(first.Ok()) << first.Err().Text();

    // Drain what the simulator sent meanwhile, then wait for good.
    std::uint8_t buf[256];
    auto reader = std::async(std::launch::async, [&] {
        for (;;) {
            auto r = (*first)->Read(buf, platform::kWaitForever);
            if (!r.Ok()) return r.Err().Kind();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE((*first)->Close().Ok());
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a read blocked on the port outlived Close";
    EXPECT_EQ(reader.get(), common::ErrorKind::Closed);
    EXPECT_FALSE((*first)->Write(std::vector<std::uint8_t>{1, 2}).Ok());
}

TEST(ComPortRaw, UnknownPortIsNotFound) {
#ifdef _WIN32
    const std::string missing = "COM250";
#else
    const std::string missing = "/dev/ovra-no-such-port";
#endif
    auto opened = platform::OpenSerialPort(missing, 115200);
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Text(), platform::kPortNotFound);
}

}  // namespace
