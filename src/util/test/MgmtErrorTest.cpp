/*
 * Checks how management errors are built and how a chain of them is unwrapped. The table cases
 * differ in the number of management levels around one serial port error, and the result must be
 * the same: a new management error directly above it, with its text.
 */
#include <gtest/gtest.h>

#include "util/MgmtError.h"

namespace util {
namespace {

TEST(MgmtErrorTest, NewHasTextStackAndNoParent) {
    auto e = NewMgmtError("session build failed");
    EXPECT_EQ(e.Kind(), common::ErrorKind::Mgmt);
    EXPECT_EQ(e.Text(), "session build failed");
    EXPECT_EQ(e.Parent(), nullptr);
    EXPECT_FALSE(e.Detail().empty());
    EXPECT_LE(e.Detail().size(), kMaxStackTrace);
}

TEST(MgmtErrorTest, ChildUnwrapsToTheInnermostError) {
    const common::Error port(common::ErrorKind::Io, "Serial port busy");
    struct Case {
        const char* name;
        common::Error in;
    };
    const Case cases[] = {
        {"plain error", port},
        {"one management level", common::Error::Wrap(common::ErrorKind::Mgmt, "outer", port)},
        {"two management levels",
         common::Error::Wrap(common::ErrorKind::Mgmt, "outer",
                             common::Error::Wrap(common::ErrorKind::Mgmt, "middle", port))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = ChildMgmtError(c.in);
        EXPECT_EQ(e.Kind(), common::ErrorKind::Mgmt);
        EXPECT_EQ(e.Text(), "Serial port busy");
        // Stops the test on null, as the next line dereferences the parent.
        ASSERT_NE(e.Parent(), nullptr);
        EXPECT_EQ(e.Parent()->Kind(), common::ErrorKind::Io);
        EXPECT_FALSE(e.Detail().empty());
    }
}

// The walk steps from "outer" to the inner error and ends there for lack of a parent, so the
// result wraps a management error, not an I/O error.
TEST(MgmtErrorTest, ChildStopsAtAManagementErrorWithoutParent) {
    auto inner = NewMgmtError("innermost");
    auto e = ChildMgmtError(common::Error::Wrap(common::ErrorKind::Mgmt, "outer", inner));
    EXPECT_EQ(e.Text(), "innermost");
    ASSERT_NE(e.Parent(), nullptr);
    EXPECT_EQ(e.Parent()->Kind(), common::ErrorKind::Mgmt);
}

}  // namespace
}  // namespace util
