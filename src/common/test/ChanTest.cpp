/*
 * Checks the bounded queue's order, its capacity limit and how each way of ending a wait is
 * reported: timeout, close or stop request. The two wake-up tests let a second thread wait and
 * release it from the test thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Chan.h"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, DeliversInOrderAndTimesOut) {
    Chan<int> ch(2);
    ASSERT_TRUE(ch.Push(1).Ok());
    ASSERT_TRUE(ch.TryPush(2));
    EXPECT_FALSE(ch.TryPush(3)) << "a full queue must refuse a try-push";
    EXPECT_EQ(*ch.PopFor(10ms), 1);
    EXPECT_EQ(*ch.PopFor(10ms), 2);
    auto empty = ch.PopFor(10ms);
    ASSERT_FALSE(empty.Ok());
    EXPECT_TRUE(empty.Err().IsTimeout());
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
    Chan<int> ch(4);
    ASSERT_TRUE(ch.Push(5).Ok());
    ch.Close();
    EXPECT_FALSE(ch.Push(6).Ok());
    // The 5 queued before Close still comes out; only the emptied queue reports Closed.
    EXPECT_EQ(*ch.PopFor(10ms), 5);
    auto after = ch.PopFor(10ms);
    ASSERT_FALSE(after.Ok());
    EXPECT_TRUE(after.Err().Is(ErrorKind::Closed));
}

TEST(ChanTest, CloseWakesABlockedConsumer) {
    Chan<int> ch(1);
    std::jthread consumer([&](std::stop_token st) {
        auto r = ch.Pop(st);
        EXPECT_TRUE(!r.Ok() && r.Err().Is(ErrorKind::Closed));
    });
    // Gives the consumer time to block; should Close come first, Pop still answers Closed, so the
    // result does not depend on timing.
    std::this_thread::sleep_for(20ms);
    ch.Close();
}

TEST(ChanTest, StopRequestWakesABlockedProducer) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.Push(1).Ok());
    std::stop_source stop;
    std::jthread producer([&] {
        // The queue holds 1 of 1 and nothing pops, so only the stop request can end this push.
        auto s = ch.Push(2, stop.get_token());
        EXPECT_TRUE(!s.Ok() && s.Err().Is(ErrorKind::Cancelled));
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
}

TEST(ChanTest, AQueueOfErrorsTellsItsValuesFromItsFailures) {
    Chan<Error> errors(1);
    ASSERT_TRUE(errors.TryPush(Error(ErrorKind::Io, "port gone")));
    auto value = errors.PopFor(10ms);
    // Ok() tells a delivered item from a failed pop, even though the item is itself an error.
    ASSERT_TRUE(value.Ok());
    EXPECT_EQ(value->Text(), "port gone");
    auto empty = errors.PopFor(10ms);
    ASSERT_FALSE(empty.Ok());
    EXPECT_TRUE(empty.Err().IsTimeout());
}

}  // namespace
}  // namespace common
