/*
 * Checks the sequence counter, the error predicates, the logger's defaults and the replaceable
 * console sink. The counter keeps its value between tests, so the sequence tests compare draws
 * with each other and never expect a fixed first number. The console test puts the earlier sink
 * back when it is done.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nmxutil/Console.h"
#include "nmxutil/Errors.h"
#include "nmxutil/Log.h"
#include "nmxutil/NmpSeq.h"

namespace nmxutil {
namespace {

TEST(NmpSeqTest, ConsecutiveAndWrapping) {
    std::uint8_t prev = NextNmpSeq();
    // 300 draws cross the wrap from 255 to 0 at least once.
    for (int i = 0; i < 300; ++i) {
        const std::uint8_t cur = NextNmpSeq();
        // prev + 1 is computed as int, so the cast is what turns 255 + 1 = 256 back into 0.
        EXPECT_EQ(cur, static_cast<std::uint8_t>(prev + 1));
        prev = cur;
    }
}

TEST(NmpSeqTest, ConcurrentCallersNeverGetTheSameNumber) {
    constexpr int kThreads = 4;
    constexpr int kEach = 64;  // 256 draws in all: one full turn of the counter
    std::vector<std::vector<std::uint8_t>> got(kThreads);
    {
        // The jthreads join at the end of this block, so got is complete before it is read. Each
        // thread appends to its own inner vector, which needs no lock.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&got, t] {
                for (int i = 0; i < kEach; ++i)
                    got[static_cast<std::size_t>(t)].push_back(NextNmpSeq());
            });
        }
    }
    std::set<std::uint8_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    // A set of bytes holds at most 256 values, so 256 draws fill it only when no number came
    // twice.
    EXPECT_EQ(all.size(), 256u);
}

TEST(ErrorsTest, RecordsAreToldApartByKind) {
    struct Case {
        common::Error err;
        bool timeout, alreadyOpen, closed, xport;
    };
    const Case cases[] = {
        {RspTimeoutError(kNmpTimeout), true, false, false, false},
        {RspTimeoutError(kRxCoapTimeout), true, false, false, false},
        {SesnAlreadyOpenError(kSesnAlreadyOpen), false, true, false, false},
        {SesnClosedError(kSesnTxClosed), false, false, true, false},
        {XportError(kTcpClientsZero), false, false, false, true},
        // The text alone never makes a time-out.
        {common::Error("NMP Timeout"), false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err.Text());
        EXPECT_EQ(IsRspTimeout(c.err), c.timeout);
        EXPECT_EQ(c.err.IsTimeout(), c.timeout);
        EXPECT_EQ(IsSesnAlreadyOpen(c.err), c.alreadyOpen);
        EXPECT_EQ(IsSesnClosed(c.err), c.closed);
        EXPECT_EQ(IsXport(c.err), c.xport);
    }
}

TEST(LogTest, SourceLocationIsBaseNameAndLine) {
    const auto here = SourceLocation::current();
    EXPECT_EQ(SourceLocationText(here), "NmxutilTest.cpp:" + std::to_string(here.line()));
}

TEST(LogTest, DebugIsHiddenByDefault) {
    EXPECT_FALSE(Log().should_log(spdlog::level::debug));
    EXPECT_TRUE(Log().should_log(spdlog::level::info));
    EXPECT_EQ(Log().name(), "nmp");
}

TEST(ConsoleTest, SinkCapturesLinesAndCanBeRestored) {
    std::string got;
    auto prev = SetConsoleSink([&](std::string_view s) { got += s; });
    Console("NMP Timeout");
    Console("x\n");
    // The sink refers to got, so it must be gone before got is.
    SetConsoleSink(std::move(prev));
    EXPECT_EQ(got, "NMP Timeoutx\n");
}

}  // namespace
}  // namespace nmxutil
