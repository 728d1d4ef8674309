/*
 * Checks the base64 codec in three ways: against fixed pairs in both directions, against its own
 * output for growing lengths, and on text that a decoder must tolerate or refuse. The helper
 * bytes() turns literals into byte vectors so that results compare directly. Refused text must
 * give an InvalidArgument error that names the offset of the offending byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "nmserial/Base64.h"

namespace nmserial {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648, section 10, plus bytes that use the last two alphabet characters.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\x00\x00\x01", 3), "AAAB"},
};

TEST(Base64Test, KnownVectorsBothWays) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(Base64Encode(bytes(v.plain)), v.encoded) << v.plain;
        auto d = Base64Decode(v.encoded);
        ASSERT_TRUE(d.Ok()) << v.encoded;
        EXPECT_EQ(*d, bytes(v.plain)) << v.encoded;
    }
}

TEST(Base64Test, RoundTripOfEveryLengthUpToAFrame) {
    std::vector<std::uint8_t> data;
    // The check runs before the push, so n is also the size of data: the first pass covers empty
    // input and the last 199 bytes, with all three remainders of a group in between.
    for (int n = 0; n < 200; ++n) {
        auto d = Base64Decode(Base64Encode(data));
        ASSERT_TRUE(d.Ok()) << n;
        ASSERT_EQ(*d, data) << n;
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Base64Test, LineBreaksInsideAreSkipped) {
    auto d = Base64Decode("Zm9v\r\nYmFy\r");
    ASSERT_TRUE(d.Ok());
    EXPECT_EQ(*d, bytes("foobar"));
}

TEST(Base64Test, MalformedTextFailsNamingTheByte) {
    struct Case {
        std::string text;
        // Counted from zero: in "Zm9v!mFy" the "!" stands at 4, and the incomplete "Zm9" is
        // reported at its last character, 2.
        std::size_t badByte;
    };
    const Case cases[] = {
        {"Zm9", 2},       // not a whole group
        {"Zm9v!mFy", 4},  // outside the alphabet
        {"Z===", 1},      // padding too early
        {"Zg==Zm9v", 4},  // data after the padding
        {"Zm=v", 3},      // data after "=" in a group
        {"Zm9 v", 3},     // a blank
    };
    for (const auto& c : cases) {
        auto d = Base64Decode(c.text);
        ASSERT_FALSE(d.Ok()) << c.text;
        EXPECT_EQ(d.Err().Kind(), common::ErrorKind::InvalidArgument);
        EXPECT_EQ(d.Err().Text(), "illegal base64 data at input byte " + std::to_string(c.badByte))
            << c.text;
    }
}

}  // namespace
}  // namespace nmserial
