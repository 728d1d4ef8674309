#include <gtest/gtest.h>

#include <vector>

#include "hexa/Image.h"

namespace hexa {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Add {
    std::uint32_t addr;
    Bytes data;
    bool ok;
};

struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<Run> want;
};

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
            EXPECT_EQ(image, before) << "a refused block changed the image";
        }
    }
    EXPECT_EQ(image.Runs(), GetParam().want);
}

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

}  // namespace
}  // namespace hexa
