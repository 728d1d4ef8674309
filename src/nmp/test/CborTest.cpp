#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "nmp/Cbor.h"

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
    CborWriter(out).Int(GetParam().value);
    EXPECT_EQ(out, GetParam().want);
}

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
    ASSERT_EQ(m->size(), 8u);
    using K = CborValue::Kind;
    EXPECT_EQ((*m)[0].second.kind, K::Unsigned);
    EXPECT_EQ((*m)[0].second.arg, 500u);
    EXPECT_EQ((*m)[1].second.kind, K::Negative);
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
        EXPECT_EQ(m.Err().Text().rfind("cbor: ", 0), 0u) << m.Err().Text();
    }
}

}  // namespace
}  // namespace nmp
