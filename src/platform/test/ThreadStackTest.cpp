// The stack that the programs' threads get, and the helper that runs code on a stack of a
// given size.
#include <gtest/gtest.h>

#include <thread>

#include "platform/ThreadStack.h"

namespace platform {
namespace {

// Linked like the programs (ovra_thread_stack) and set up like their main: a std::thread gets
// the one size on every system, whatever the stack limit the test was started with.
TEST(ThreadStackTest, ThreadsStartedAfterTheSetUpGetTheProgramsSize) {
    SetUpThreadStacks();
    std::size_t size = 0;
    std::thread([&] { size = CurrentThreadStackSize(); }).join();
    EXPECT_EQ(size, kThreadStackSize);
}

TEST(ThreadStackTest, RunOnStackGivesTheSizeAskedFor) {
    constexpr std::size_t kSmallStack = 256 * 1024;
    std::size_t size = 0;
    ASSERT_TRUE(RunOnStack(kSmallStack, [&] { size = CurrentThreadStackSize(); }));
#if defined(_WIN32)
    // Windows rounds a reservation up to its allocation granularity; Wine reserves at least
    // 1 MiB. Either way far below the executable's reserve, which a size taken for a commit
    // size only would give.
    EXPECT_GE(size, kSmallStack);
    EXPECT_LE(size, std::size_t{1024 * 1024});
#else
    EXPECT_EQ(size, kSmallStack);
#endif
}

}  // namespace
}  // namespace platform
