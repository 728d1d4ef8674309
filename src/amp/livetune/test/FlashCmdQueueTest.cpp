/*
 * Runs the flash command queue with real threads: a caller blocks in Call while another thread
 * answers through Serve. Short waits force the timeouts, and the wait is then raised so that the
 * second exchange has time to finish. The cases cover a request nobody takes, an answer that comes
 * too late and a stop during Serve.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "amp/livetune/FlashCmdQueue.h"

namespace amp::livetune {
namespace {
using namespace std::chrono_literals;

auto soon(std::chrono::milliseconds d = 10s) { return std::chrono::steady_clock::now() + d; }

TEST(FlashCmdQueueTest, AnUnservedRequestTimesOutAndIsTakenBack) {
    FlashCmdQueue q(50ms);
    auto first = q.Call({"cmd", "reboot\r\n"});
    ASSERT_FALSE(first.Ok());
    EXPECT_TRUE(first.Err().IsTimeout());
    // The slot is free again: a server coming late finds nothing, and the next call is handed
    // over rather than stuck behind the first.
    EXPECT_FALSE(q.Serve(std::chrono::steady_clock::now(), {}, [](const FlashCmdReq&) {
        return FlashCmdRsp{true, ""};
    }));
    std::jthread server([&] {
        (void)q.Serve(soon(), {}, [](const FlashCmdReq& r) {
            // Status is true only for the second command, so a leftover first request would show
            // up as false.
            return FlashCmdRsp{r.FunPara == "ver\r\n", "served"};
        });
    });
    q.SetWait(10s);
    auto second = q.Call({"cmd", "ver\r\n"});
    ASSERT_TRUE(second.Ok());
    EXPECT_TRUE(second->Status);
}

TEST(FlashCmdQueueTest, ALateAnswerNeverReachesTheNextCaller) {
    FlashCmdQueue q(100ms);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::jthread slowServer([&] {
        (void)q.Serve(soon(), {}, [&](const FlashCmdReq&) {
            // Keeps the answer back until the first caller has given up.
            released.wait();
            return FlashCmdRsp{true, "late"};
        });
    });
    auto first = q.Call({"cmd", "a\r\n"});
    ASSERT_FALSE(first.Ok()) << "taken but not answered within the bound";
    release.set_value();
    // Joined first, so the late answer has been handed in before the second exchange begins.
    slowServer.join();

    std::jthread server([&] {
        (void)q.Serve(soon(), {}, [](const FlashCmdReq&) { return FlashCmdRsp{false, "mine"}; });
    });
    q.SetWait(10s);
    auto second = q.Call({"cmd", "b\r\n"});
    ASSERT_TRUE(second.Ok());
    EXPECT_EQ(second->Text, "mine");
    EXPECT_FALSE(second->Status);
}

TEST(FlashCmdQueueTest, ServeEndsOnStop) {
    FlashCmdQueue q;
    std::stop_source stop;
    auto served = std::async(std::launch::async, [&] {
        // The 60 s deadline lies well beyond the 10 s check below, so a timely return comes from
        // the stop.
        return q.Serve(soon(60s), stop.get_token(),
                       [](const FlashCmdReq&) { return FlashCmdRsp{}; });
    });
    stop.request_stop();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(served.get());
}

}  // namespace
}  // namespace amp::livetune
