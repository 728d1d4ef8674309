/*
 * Tests how an image joins, refuses and lays out blocks. A table of small cases gives the
 * additions, the expected outcome of each and the final runs. Two further tests add many blocks in
 * different orders and require the same runs each time, which exercises growth at both ends of a
 * run and the bridging of two runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "hexa/Image.h"

namespace hexa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One addition and whether it is expected to succeed.
struct Add {
    std::uint32_t addr;
    Bytes data;
    bool ok;
};

// `name` becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<hexa::Run> want;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ImageAddTest : public ::testing::TestWithParam<Case> {};

TEST_P(ImageAddTest, KeepsSortedDisjointRuns) {
    Image image;
    for (const auto& a : GetParam().adds) {
        auto before = image;
        auto st = image.Add(a.addr, a.data);
        EXPECT_EQ(st.Ok(), a.ok) << "add at " << a.addr;
        if (!st.Ok()) {
            EXPECT_EQ(st.Err().Kind(), common::ErrorKind::InvalidArgument);
            // The comparison lays out the runs of both images, so an addition after a refused one
            // starts again from the laid-out form.
            EXPECT_EQ(image, before) << "a refused block changed the image";
        }
    }
    EXPECT_EQ(image.Runs(), GetParam().want);
}

// In OverlapsSecondRunOnly the block covers 5 to 10: it clears the run at 0, which ends at 1, but
// reaches the run at 10. TopOfAddressSpace accepts a byte at 0xFFFFFFFF, whose end is exactly
// 2^32, while PastAddressSpace goes one byte further and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageAddTest,
    ::testing::Values(
        Case{"Separate", {{20, {3}, true}, {10, {1, 2}, true}}, {{10, {1, 2}}, {20, {3}}}},
        Case{"JoinsAfter", {{10, {1}, true}, {11, {2}, true}}, {{10, {1, 2}}}},
        Case{"JoinsBefore", {{11, {2}, true}, {10, {1}, true}}, {{10, {1, 2}}}},
        Case{"BridgesTwoRuns",
             {{10, {1}, true}, {13, {4}, true}, {11, {2, 3}, true}},
             {{10, {1, 2, 3, 4}}}},
        Case{"FirstWriterWins", {{10, {1, 2}, true}, {11, {9}, false}}, {{10, {1, 2}}}},
        Case{"OverlapsStartOfRun", {{10, {1, 2}, true}, {9, {8, 8}, false}}, {{10, {1, 2}}}},
        Case{"CoversRun", {{10, {1}, true}, {9, {8, 8, 8}, false}}, {{10, {1}}}},
        Case{"OverlapsSecondRunOnly",
             {{0, {1}, true}, {10, {2}, true}, {5, {7, 7, 7, 7, 7, 7}, false}},
             {{0, {1}}, {10, {2}}}},
        Case{"EmptyBlockIsNothing", {{10, {}, true}, {10, {1}, true}, {10, {}, true}}, {{10, {1}}}},
        Case{"TopOfAddressSpace",
             {{0xFFFFFFFF, {1}, true}, {0xFFFFFFFE, {2}, true}},
             {{0xFFFFFFFE, {2, 1}}}},
        Case{"PastAddressSpace", {{0xFFFFFFFF, {1, 2}, false}}, {}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Gain records written in any order end up as one run.
TEST(ImageTest, RecordsInAnyOrderFormOneRun) {
    Image image;
    // Each number from 0 to 15 occurs once, so the 4-byte records fill 3840 to 3903 without a gap
    // or an overlap.
    const std::uint32_t order[] = {7, 0, 15, 3, 8, 1, 14, 2, 9, 4, 13, 5, 10, 6, 12, 11};
    for (auto ch : order) {
        Bytes rec(4, static_cast<std::uint8_t>(ch));
        ASSERT_TRUE(image.Add(3840 + 4 * ch, rec).Ok());
    }
    ASSERT_EQ(image.Runs().size(), 1u);
    EXPECT_EQ(image.Runs()[0].addr, 3840u);
    ASSERT_EQ(image.Runs()[0].data.size(), 64u);
    for (std::uint32_t ch = 0; ch < 16; ++ch) EXPECT_EQ(image.Runs()[0].data[4 * ch], ch);
    EXPECT_EQ(image.Size(), 64u);
}

// Blocks added in any address order hold the runs that their bytes make: from the lowest up,
// from the highest down, every other block first and the gaps filled afterwards (each filler
// joining two runs) from either end, shuffled, and with the runs read now and then in between.
TEST(ImageTest, AnyAddressOrderGivesTheSameRuns) {
    constexpr std::uint32_t kBlocks = 3000;
    constexpr std::uint32_t kSize = 16;
    constexpr std::uint32_t kPerRun = 100;                 // a one-block gap after every 100 blocks
    constexpr std::uint32_t kBase = 0x10000 - 40 * kSize;  // runs across a 64 KiB boundary
    // The division skips one block's place after every 100 blocks: block 99 sits at place 99 and
    // block 100 at place 101. The 3000 blocks thus form 30 runs of 1600 bytes.
    auto addrOf = [](std::uint32_t i) { return kBase + (i + i / kPerRun) * kSize; };
    auto blockOf = [](std::uint32_t i) {
        Bytes b(kSize);
        for (std::uint32_t k = 0; k < kSize; ++k) b[k] = static_cast<std::uint8_t>(i * 7 + k);
        return b;
    };
    // Built by plain appending, without Image, so the expectation does not depend on the code
    // under test.
    std::vector<hexa::Run> want;
    for (std::uint32_t i = 0; i < kBlocks; ++i) {
        if (i % kPerRun == 0) want.push_back(hexa::Run{addrOf(i), {}});
        const Bytes b = blockOf(i);
        want.back().data.insert(want.back().data.end(), b.begin(), b.end());
    }

    std::vector<std::uint32_t> up(kBlocks);
    std::iota(up.begin(), up.end(), 0u);
    std::vector<std::uint32_t> down(up.rbegin(), up.rend());
    // The partition is stable, so each half keeps the direction of the order passed in. Most odd
    // blocks then bridge two runs; the last one of each hundred touches only the block before it.
    auto evenThenOdd = [](std::vector<std::uint32_t> order) {
        std::stable_partition(order.begin(), order.end(),
                              [](std::uint32_t i) { return i % 2 == 0; });
        return order;
    };
    std::vector<std::uint32_t> shuffled = up;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    struct Order {
        const char* name;
        std::vector<std::uint32_t> indexes;
        std::uint32_t readEvery;  // 0: the runs are read at the end only
    };
    const Order orders[] = {
        {"ascending", up, 0},
        {"descending", down, 0},
        {"even then odd, ascending", evenThenOdd(up), 0},
        {"even then odd, descending", evenThenOdd(down), 0},
        {"shuffled", shuffled, 0},
        {"descending, read in between", down, 700},
    };
    for (const Order& o : orders) {
        Image image;
        std::uint32_t n = 0;
        for (std::uint32_t i : o.indexes) {
            ASSERT_TRUE(image.Add(addrOf(i), blockOf(i)).Ok()) << o.name << " block " << i;
            // Reading lays the runs out, so the next addition has to move them back into the map
            // and continue from there.
            if (o.readEvery != 0 && ++n % o.readEvery == 0) (void)image.Runs();
        }
        // Taken before the runs are read, so in the orders without reads in between the bytes are
        // still counted in the map.
        EXPECT_EQ(image.Size(), std::size_t{kBlocks} * kSize) << o.name;
        EXPECT_EQ(image.Runs(), want) << o.name;
        // The bytes are still guarded: no block can be added over them again.
        const Image before = image;
        EXPECT_FALSE(image.Add(addrOf(1500) + 3, Bytes{1}).Ok()) << o.name;
        // Starts one byte into the last block of the first run and ends one byte into the gap
        // after it. A partial overlap must refuse the whole block, including the byte that would
        // be free.
        EXPECT_FALSE(image.Add(addrOf(99) + 1, Bytes(kSize, 0)).Ok()) << o.name;
        EXPECT_EQ(image, before) << o.name;
    }
}

}  // namespace
}  // namespace hexa
