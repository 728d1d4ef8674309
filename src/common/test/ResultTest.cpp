/*
 * Checks that a Result or Status carries either success or an Error, and that callers can tell
 * errors apart by kind, text and parent.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/Result.h"

namespace common {
namespace {

// Zero is refused as well; both returns convert implicitly to the Result.
Result<int> parsePositive(int v) {
    if (v <= 0) return Error(ErrorKind::InvalidArgument, "not positive");
    return v;
}

TEST(ResultTest, HoldsValueOrError) {
    auto good = parsePositive(3);
    ASSERT_TRUE(good.Ok());
    EXPECT_EQ(*good, 3);

    auto bad = parsePositive(-1);
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Text(), "not positive");
    EXPECT_TRUE(bad.Err().Is(ErrorKind::InvalidArgument));
    EXPECT_EQ(bad.ValueOr(7), 7);
}

TEST(ResultTest, TimeoutIsToldApartByKindNotText) {
    Error timeout(ErrorKind::Timeout, "some text");
    // The text names a timeout but the kind is Generic, so a check that matched on text would fail
    // here.
    Error other(ErrorKind::Generic, "NMP Timeout");
    EXPECT_TRUE(timeout.IsTimeout());
    EXPECT_FALSE(other.IsTimeout());
}

TEST(ResultTest, WrapKeepsTheCause) {
    Error inner(ErrorKind::Io, "Serial port busy");
    // The outer error repeats the inner text, so only the parent's Io kind proves the cause was
    // kept.
    Error outer = Error::Wrap(ErrorKind::Mgmt, inner.Text(), inner);
    ASSERT_NE(outer.Parent(), nullptr);
    EXPECT_TRUE(outer.Parent()->Is(ErrorKind::Io));
    EXPECT_EQ(outer.Text(), "Serial port busy");
}

TEST(ResultTest, StatusDefaultsToSuccess) {
    Status s;
    EXPECT_TRUE(s.Ok());
    Status f = Error("boom");
    EXPECT_FALSE(f.Ok());
    EXPECT_EQ(f.Err().Text(), "boom");
}

}  // namespace
}  // namespace common
