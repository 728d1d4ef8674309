/*
 * Checks the CBOR writer and map decoder at byte level: written output is compared with exact
 * bytes, and hand-built inputs go through DecodeCborMap, which gives either the key and value
 * pairs in input order or an error text. The cases sit at the edges: integer heads that change
 * size, indefinite lengths, tags, malformed bodies and the nesting limit. The last test runs on a
 * small stack because the decoder recurses.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "nmp/Cbor.h"
#include "platform/ThreadStack.h"

namespace nmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct IntCase {
    std::int64_t value;
    Bytes want;
};

class CborIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(CborIntTest, ShortestHead) {
    Bytes out;
    // The writer appends to the vector it is given, so the temporary can be gone before `out` is
    // compared.
    CborWriter(out).Int(GetParam().value);
    EXPECT_EQ(out, GetParam().want);
}

// The values sit on both sides of each size change: 23 fits in the head byte, 24 needs one more,
// 256 two, 65536 four and 4294967296 eight. A negative n is stored as -1 - n, so -25 becomes 24,
// written 0x38 0x18.
INSTANTIATE_TEST_SUITE_P(
    Heads, CborIntTest,
    ::testing::Values(IntCase{0, {0x00}}, IntCase{23, {0x17}}, IntCase{24, {0x18, 0x18}},
                      IntCase{255, {0x18, 0xFF}}, IntCase{256, {0x19, 0x01, 0x00}},
                      IntCase{65535, {0x19, 0xFF, 0xFF}},
                      IntCase{65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
                      IntCase{4294967295, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
                      IntCase{4294967296, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}}, IntCase{-1, {0x20}},
                      IntCase{-24, {0x37}}, IntCase{-25, {0x38, 0x18}}, IntCase{-256, {0x38, 0xFF}},
                      IntCase{-257, {0x39, 0x01, 0x00}},
                      IntCase{std::numeric_limits<std::int64_t>::min(),
                              {0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}));

TEST(CborWriterTest, StringsNullAndContainers) {
    Bytes out;
    CborWriter w(out);
    // Writes just the head; the two pairs end at Null. The empty byte string and the boolean after
    // it lie outside the map, so this checks bytes and not a complete body.
    w.MapHeader(2);
    w.Text("ab");
    w.Bytes(Bytes{1, 2});
    w.Text("");
    w.Null();
    w.Bytes(Bytes{});
    w.Bool(true);
    EXPECT_EQ(out, (Bytes{0xA2, 0x62, 'a', 'b', 0x42, 1, 2, 0x60, 0xF6, 0x40, 0xF5}));

    Bytes big;
    CborWriter(big).Bytes(Bytes(300, 7));
    ASSERT_EQ(big.size(), 303u);
    // 300 is 0x012C, too long for a one-byte length, so the head is 0x59 plus two bytes and the
    // total is 303.
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{0x59, 0x01, 0x2C}));
}

TEST(CborDecodeTest, ReadsEveryKindOfValue) {
    // {"u": 500, "n": -3, "b": h'0102', "t": "hi", "z": null, "f": false, "x": 1.5,
    //  "a": [1, [2]], 7: 1 (non-text key: left out)}
    const Bytes in = {0xA9, 0x61, 'u',  0x19, 0x01, 0xF4, 0x61, 'n',  0x22, 0x61, 'b',  0x42, 1,
                      2,    0x61, 't',  0x62, 'h',  'i',  0x61, 'z',  0xF6, 0x61, 'f',  0xF4, 0x61,
                      'x',  0xF9, 0x3E, 0x00, 0x61, 'a',  0x82, 0x01, 0x81, 0x02, 0x07, 0x01};
    auto m = DecodeCborMap(in);
    ASSERT_TRUE(m.Ok()) << m.Err().Text();
    // The head 0xA9 declares nine pairs; dropping the one with the integer key leaves eight.
    ASSERT_EQ(m->size(), 8u);
    using K = CborValue::Kind;
    EXPECT_EQ((*m)[0].second.kind, K::Unsigned);
    EXPECT_EQ((*m)[0].second.arg, 500u);
    EXPECT_EQ((*m)[1].second.kind, K::Negative);
    // `arg` keeps the raw CBOR argument: -3 is -1 - 2, hence 2.
    EXPECT_EQ((*m)[1].second.arg, 2u);
    EXPECT_EQ((*m)[2].second.bytes, (Bytes{1, 2}));
    EXPECT_EQ((*m)[3].second.text, "hi");
    EXPECT_EQ((*m)[4].second.kind, K::Null);
    EXPECT_EQ((*m)[5].second.kind, K::Bool);
    EXPECT_EQ((*m)[6].second.kind, K::Other);
    EXPECT_EQ((*m)[7].first, "a");
    EXPECT_EQ((*m)[7].second.kind, K::Other);
}

TEST(CborDecodeTest, IndefiniteLengthsAndTags) {
    // Indefinite map {"d": (_ h'01', h'0203'), "t": (_ "a", "b")}, tagged as a whole.
    const Bytes in = {0xC0, 0xBF, 0x61, 'd',  0x5F, 0x41, 1,    0x42, 2,    3,
                      0xFF, 0x61, 't',  0x7F, 0x61, 'a',  0x61, 'b',  0xFF, 0xFF};
    auto m = DecodeCborMap(in);
    ASSERT_TRUE(m.Ok()) << m.Err().Text();
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[0].second.bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ((*m)[1].second.text, "ab");
}

TEST(CborDecodeTest, MalformedInputFails) {
    struct Case {
        const char* name;
        Bytes in;
    };
    // Well-formed apart from its depth, so nothing but the nesting limit can reject it.
    Bytes deep(40, 0x81);  // arrays nested 40 deep inside a map
    deep.insert(deep.begin(), {0xA1, 0x61, 'k'});
    deep.push_back(0x00);
    const Case cases[] = {
        {"empty", {}},
        {"not a map", {0x82, 0x01, 0x02}},
        {"map cut after key", {0xA1, 0x61, 'k'}},
        {"string longer than input", {0xA1, 0x61, 'k', 0x45, 1, 2}},
        {"integer head cut", {0xA1, 0x61, 'k', 0x1A, 0x00}},
        {"bytes after the map", {0xA0, 0x00}},
        {"indefinite map without break", {0xBF, 0x61, 'k', 0x01}},
        {"wrong chunk in indefinite bytes", {0xA1, 0x61, 'k', 0x5F, 0x61, 'x', 0xFF}},
        {"reserved additional information", {0xA1, 0x61, 'k', 0x1C}},
        {"nesting too deep", deep},
        {"huge declared count", {0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = DecodeCborMap(c.in);
        ASSERT_FALSE(m.Ok());
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(m.Err().Text().rfind("cbor: ", 0), 0u) << m.Err().Text();
    }
}

// The deepest bodies the decoder reads, on a thread with a small stack: it recurses once per
// level of arrays, maps and tags, and refuses a level more than it reads.
TEST(CborDecodeTest, DeepestNestingOnASmallStack) {
    constexpr std::size_t kSmallStack = 256 * 1024;  // an eighth of a usual Windows thread's
    constexpr std::size_t kDeepest = 31;             // levels inside the value of the map
    struct Case {
        const char* name;
        std::uint8_t head;  // one level
    };
    const Case cases[] = {{"arrays", 0x81}, {"maps", 0xA1}, {"tags", 0xC0}};
    // Wraps the number 7 in `levels` heads of one element each, so no closing bytes are needed.
    // Two levels of maps give A1 61 6B A1 00 A1 00 07.
    auto body = [](const Case& c, std::size_t levels) {
        Bytes b = {0xA1, 0x61, 'k'};  // {"k": ...}
        for (std::size_t i = 0; i < levels; ++i) {
            b.push_back(c.head);
            if (c.head == 0xA1) b.push_back(0x00);  // the key of each map
        }
        b.push_back(0x07);
        return b;
    };
    // A failed ASSERT_ returns from the lambda and not from the test, so `ran` is still checked
    // afterwards.
    const bool ran = platform::RunOnStack(kSmallStack, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto deepest = DecodeCborMap(body(c, kDeepest));
            ASSERT_TRUE(deepest.Ok()) << deepest.Err().Text();
            ASSERT_EQ(deepest->size(), 1u);
            EXPECT_EQ((*deepest)[0].first, "k");
            // A tagged value counts as the value itself; arrays and maps are kept as Other.
            EXPECT_EQ((*deepest)[0].second.kind,
                      c.head == 0xC0 ? CborValue::Kind::Unsigned : CborValue::Kind::Other);
            auto deeper = DecodeCborMap(body(c, kDeepest + 1));
            ASSERT_FALSE(deeper.Ok());
            // Comparing the whole text shows that depth, and not some other defect of the input,
            // caused the failure.
            EXPECT_EQ(deeper.Err().Text(), "cbor: exceeded max nested level");
        }
    });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace nmp
