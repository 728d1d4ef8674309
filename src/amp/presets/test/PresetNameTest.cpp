/*
 * Checks how preset names pass between the device's GB18030 bytes and UTF-8, above all at the
 * 20-byte limit. Two tables of input and expected output run through PresetNameFromDevice and
 * PresetNameToDevice. Single tests then cover the round trip, input that is not UTF-8, a long text
 * converted in pieces, and an encoding that cannot supply a converter.
 */
#include <gtest/gtest.h>

#include <string>

#include "amp/presets/PresetName.h"

namespace amp::presets {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Two bytes long, so ten of them fill the 20-byte field exactly, while one ASCII byte in front
// makes the cut fall inside the tenth.
const std::string kZhu = "\xD6\xF7";  // 主 in GB18030

struct FromDeviceCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string device;
    std::string want;
};

class NameFromDevice : public ::testing::TestWithParam<FromDeviceCase> {};

TEST_P(NameFromDevice, Decodes) {
    auto got = PresetNameFromDevice(*platform::Gb18030(), GetParam().device);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(*got, GetParam().want);
}

// BytesPastTwentyIgnored has 1 + 20 = 21 bytes: the first 20 hold the A, nine whole characters and
// one lone lead byte, which is dropped. Literals with hex escapes are split before "B" because B
// is itself a hex digit and would join the escape. NulKept passes its length, as the literal would
// otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameFromDevice,
    ::testing::Values(FromDeviceCase{"Chinese", "\xD6\xF7\xB3\xA1\xBE\xB0", "主场景"},
                      FromDeviceCase{"Empty", "", ""},
                      // 19 ASCII bytes and the first half of a character at byte 20: the half goes.
                      FromDeviceCase{"CutAtTwentyBytes", repeat("a", 19) + kZhu, repeat("a", 19)},
                      FromDeviceCase{"TenCharactersFit", repeat(kZhu, 10), repeat("主", 10)},
                      FromDeviceCase{"BytesPastTwentyIgnored", "A" + repeat(kZhu, 10),
                                     "A" + repeat("主", 9)},
                      FromDeviceCase{"InvalidBytesDropped",
                                     "A\x80\xFF"
                                     "B",
                                     "AB"},
                      FromDeviceCase{"EncodedReplacementDropped",
                                     "A\x84\x31\xA4\x37"
                                     "B",
                                     "AB"},
                      FromDeviceCase{"QuoteBackslashControlKept", "a\"b\\c\x01\t", "a\"b\\c\x01\t"},
                      FromDeviceCase{"NulKept", std::string("A\0B", 3), std::string("A\0B", 3)}),
    [](const auto& p) { return std::string(p.param.name); });

struct ToDeviceCase {
    const char* name;
    std::string utf8;
    std::string want;
};

class NameToDevice : public ::testing::TestWithParam<ToDeviceCase> {};

TEST_P(NameToDevice, EncodesAndCuts) {
    auto got = PresetNameToDevice(*platform::Gb18030(), GetParam().utf8);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(*got, GetParam().want);
}

// SplitCharacter keeps 1 + 18 + 1 bytes, so the expected value ends in the first byte of a pair:
// the writing side cuts by bytes and leaves the half character in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameToDevice,
    ::testing::Values(ToDeviceCase{"Chinese", "主场景", "\xD6\xF7\xB3\xA1\xBE\xB0"},
                      ToDeviceCase{"LongAscii", repeat("x", 25), repeat("x", 20)},
                      // 21 bytes: the last character is split at the border.
                      ToDeviceCase{"SplitCharacter", "A" + repeat("主", 10),
                                   "A" + repeat(kZhu, 9) + "\xD6"},
                      ToDeviceCase{"Empty", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PresetName, LongNameReadsBackAsTheCharactersThatFitWhole) {
    auto stored = PresetNameToDevice(*platform::Gb18030(), "A" + repeat("主", 10));
    ASSERT_TRUE(stored.Ok());
    auto back = PresetNameFromDevice(*platform::Gb18030(), *stored);
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, "A" + repeat("主", 9));
}

TEST(PresetName, NotUtf8FailsToEncode) {
    EXPECT_FALSE(PresetNameToDevice(*platform::Gb18030(), "A\xFF").Ok());
}

TEST(PresetName, TransformStringCarriesCharactersAcrossPieces) {
    // An odd byte first puts every piece border inside a two-byte character.
    const std::string device = "A" + repeat(kZhu, 5000);
    // One decoder serves the whole text of 1 + 10000 bytes, which needs at least three pieces. At
    // a border after byte 4096, 4095 bytes follow the A, an odd count, so the decoder must
    // remember the lead byte until the next piece.
    auto decoder = platform::Gb18030()->NewDecoder();
    ASSERT_TRUE(decoder.Ok());
    auto got = transformString(**decoder, device);
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(*got, "A" + repeat("主", 5000));
}

// Fails when a converter is requested, before any text is converted.
class BrokenEncoding final : public platform::TextEncoding {
public:
    common::Result<std::unique_ptr<platform::TextConverter>> NewDecoder() const override {
        return common::Error(common::ErrorKind::Io, "no converter");
    }
    common::Result<std::unique_ptr<platform::TextConverter>> NewEncoder() const override {
        return common::Error(common::ErrorKind::Io, "no converter");
    }
};

TEST(PresetName, ConverterErrorsReachTheCaller) {
    BrokenEncoding broken;
    auto from = PresetNameFromDevice(broken, "A");
    ASSERT_FALSE(from.Ok());
    EXPECT_EQ(from.Err().Text(), "no converter");
    EXPECT_FALSE(PresetNameToDevice(broken, "A").Ok());
}

}  // namespace
}  // namespace amp::presets
