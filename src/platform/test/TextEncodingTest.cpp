/*
 * Checks the GB18030 converter in both directions by feeding it text in pieces and comparing the
 * joined output. A converter keeps state between writes, so each case makes a new one, and run()
 * ends it with Close, where an unfinished sequence comes to light. Decoding replaces bad input
 * with U+FFFD and still succeeds, while encoding bad UTF-8 must fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/TextEncoding.h"

namespace platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// After the first failure && skips the remaining writes and Close, so the result is the output up
// to there.
std::string run(TextConverter& c, const std::vector<std::string>& pieces, bool* ok) {
    std::string out;
    *ok = true;
    for (const auto& p : pieces) *ok = *ok && c.Write(p, out).Ok();
    *ok = *ok && c.Close(out).Ok();
    return out;
}

struct DecodeCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
};

class Gb18030Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Gb18030Decode, ToUtf8) {
    auto dec = Gb18030()->NewDecoder();
    ASSERT_TRUE(dec.Ok());
    bool ok = false;
    EXPECT_EQ(run(**dec, GetParam().pieces, &ok), GetParam().want);
    EXPECT_TRUE(ok);
}

// A hex escape takes every hex digit that follows, so \xF7 and B stand in separate literals. In
// FourByte, 94 39 FC 36 gives 4×12600 + 9×1260 + 123×10 + 6 = 62976, which added to 0x10000 is
// U+1F600.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gb18030Decode,
    ::testing::Values(DecodeCase{"Chinese", {"\xD6\xF7\xB3\xA1\xBE\xB0"}, "主场景"},
                      DecodeCase{"Ascii", {"Main 1"}, "Main 1"},
                      DecodeCase{"FourByte", {"\x94\x39\xFC\x36"}, "\xF0\x9F\x98\x80"},
                      DecodeCase{"SplitBetweenPieces",
                                 {"A\xD6",
                                  "\xF7"
                                  "B"},
                                 "A主B"},
                      DecodeCase{"FourByteSplit", {"\x94\x39", "\xFC", "\x36"}, "\xF0\x9F\x98\x80"},
                      DecodeCase{"InvalidByte",
                                 {"A\x80"
                                  "B"},
                                 "A" + kFffd + "B"},
                      DecodeCase{"BrokenLeadKeepsAscii", {"\xD6 x"}, kFffd + " x"},
                      DecodeCase{"CutAtEnd", {"AB\xD6"}, "AB" + kFffd},
                      DecodeCase{"Empty", {""}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Gb18030Encode, FromUtf8) {
    auto enc = Gb18030()->NewEncoder();
    ASSERT_TRUE(enc.Ok());
    bool ok = false;
    EXPECT_EQ(run(**enc, {"主场", "景"}, &ok), "\xD6\xF7\xB3\xA1\xBE\xB0");
    EXPECT_TRUE(ok);
}

TEST(Gb18030Encode, InvalidUtf8Fails) {
    // FF occurs nowhere in UTF-8; E4 B8 lacks the third byte of its character, which only the end
    // of the input can show.
    for (std::string bad : {std::string("A\xFF"), std::string("\xE4\xB8")}) {
        auto enc = Gb18030()->NewEncoder();
        ASSERT_TRUE(enc.Ok());
        bool ok = true;
        (void)run(**enc, {bad}, &ok);
        EXPECT_FALSE(ok) << "input of " << bad.size() << " bytes";
    }
}

}  // namespace
}  // namespace platform
