/*
 * Checks Packet as a buffer with an expected size: AddBytes tells whether enough bytes are held,
 * the trims take bytes away from either end, and a byte trimmed from the start no longer counts
 * towards completeness.
 */
#include <gtest/gtest.h>

#include "nmserial/Packet.h"

namespace nmserial {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes held(const Packet& p) {
    auto b = p.GetBytes();
    return {b.begin(), b.end()};
}

TEST(PacketTest, CompleteOnceExpectedBytesAreHeldAndExtraStays) {
    Packet p(4);
    EXPECT_FALSE(p.AddBytes(Bytes{1, 2}));
    EXPECT_TRUE(p.AddBytes(Bytes{3, 4, 5}));
    EXPECT_EQ(held(p), (Bytes{1, 2, 3, 4, 5}));
    Packet empty(0);
    EXPECT_TRUE(empty.AddBytes({}));
}

TEST(PacketTest, TrimsClampToWhatIsHeld) {
    struct Case {
        std::size_t trimStart, trimEnd;
        Bytes left;
    };
    // In {4, 2} the first trim leaves one byte, so the second must stop at empty instead of going
    // below zero.
    const Case cases[] = {
        {0, 2, {1, 2, 3}}, {2, 0, {3, 4, 5}}, {1, 1, {2, 3, 4}}, {9, 0, {}}, {0, 9, {}}, {4, 2, {}},
    };
    for (const auto& c : cases) {
        Packet p(5);
        ASSERT_TRUE(p.AddBytes(Bytes{1, 2, 3, 4, 5}));
        p.TrimStart(c.trimStart);
        p.TrimEnd(c.trimEnd);
        EXPECT_EQ(held(p), c.left) << c.trimStart << "/" << c.trimEnd;
    }
}

TEST(PacketTest, CompletenessCountsOnlyUnreadBytes) {
    Packet p(3);
    EXPECT_FALSE(p.AddBytes(Bytes{1, 2}));
    p.TrimStart(1);
    // Trimming left one byte, so this one makes two of the three expected; the next completes the
    // packet.
    EXPECT_FALSE(p.AddBytes(Bytes{3})) << "a consumed byte was counted";
    EXPECT_TRUE(p.AddBytes(Bytes{4}));
}

}  // namespace
}  // namespace nmserial
