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
    EXPECT_EQ(size, kSmallStack);
}

}  // namespace
}  // namespace platform
