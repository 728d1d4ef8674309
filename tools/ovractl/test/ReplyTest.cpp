/*
 * Covers both ends of a command exchange: an argument becomes a byte placed before a JSON payload,
 * and a reply becomes text to show. The functions are called directly on strings, so no connection
 * is needed. Parsing and formatting are driven by tables, where a new case is one more entry.
 */
#include <gtest/gtest.h>

#include <string>

#include "ovractl/Reply.h"

namespace ovractl {
namespace {
using namespace std::string_literals;

TEST(ParseCommandByteTest, AcceptsDecimalAndHexFrom0To255) {
    struct Case {
        std::string text;
        int value;
    };
    // A leading zero does not mean octal: "010" gives 10, not 8.
    for (const Case& c : {Case{"0", 0}, Case{"9", 9}, Case{"255", 255}, Case{"0x0a", 10},
                          Case{"0XFF", 255}, Case{"010", 10}}) {
        auto b = ParseCommandByte(c.text);
        ASSERT_TRUE(b.Ok()) << c.text;
        EXPECT_EQ(*b, c.value) << c.text;
    }
}

TEST(ParseCommandByteTest, RefusesAnythingElseNamingTheArgument) {
    // 256 and 0x100 are one past the top; "9a" and " 9" would get through a bare strtol, which
    // skips leading blanks and stops at the first bad character.
    for (const std::string text :
         {"", "256", "-1", "0x", "0x100", "ten", "9a", " 9", "1.5", "{\"method\":\"version\"}"}) {
        auto b = ParseCommandByte(text);
        ASSERT_FALSE(b.Ok()) << text;
        EXPECT_TRUE(b.Err().Is(common::ErrorKind::InvalidArgument));
        // Searching back from position 0 can match only at the start, so this checks the prefix
        // and leaves the rest of the message free.
        EXPECT_EQ(b.Err().Text().rfind("bad command byte \"" + text + "\"", 0), 0u)
            << b.Err().Text();
    }
}

TEST(BuildRequestTest, PutsTheByteBeforeTheJsonUnchanged) {
    EXPECT_EQ(BuildRequest(9, R"({"method":"version"})"), "\x09{\"method\":\"version\"}"s);
    // Without the s suffix the expected text would end at the NUL and be empty.
    EXPECT_EQ(BuildRequest(0, ""), "\0"s);
    EXPECT_EQ(BuildRequest(255, " x "), "\xff x "s);
}

struct ReplyCase {
    std::string reply;
    std::string shown;
};

class FormatReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(FormatReplyTest, ShowsTheReplyByItsKind) {
    EXPECT_EQ(FormatReply(GetParam().reply), GetParam().shown);
}

// CR and LF count as text, but one 0x01 turns the whole reply to hex. "a\xe9" fails because e9
// opens a three-byte sequence that never ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatReplyTest,
    ::testing::Values(
        ReplyCase{"", "(empty reply)"},
        // Members stay in the order the service wrote them; nested bodies are indented.
        ReplyCase{R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})",
                  "{\n  \"method\": \"version\",\n  \"type\": \"readRsp\",\n  \"rc\": 0,\n"
                  "  \"body\": {\n    \"version\": \"0.1.0\"\n  }\n}"},
        ReplyCase{R"({"rc":1})", "{\n  \"rc\": 1\n}"}, ReplyCase{"[1,2]", "[\n  1,\n  2\n]"},
        // Text that is not JSON is shown as it is, UTF-8 included.
        ReplyCase{"ok", "ok"}, ReplyCase{"NMP Timeout", "NMP Timeout"},
        ReplyCase{"预设 1\r\n", "预设 1\r\n"}, ReplyCase{R"({"rc":0,)", R"({"rc":0,)"},
        // Not text: control bytes, invalid or overlong UTF-8, surrogates.
        ReplyCase{"\x00\x02"s, "(2 bytes, hex) 00 02"},
        ReplyCase{"ok\x01"s, "(3 bytes, hex) 6f 6b 01"},
        ReplyCase{"\xff\xfe", "(2 bytes, hex) ff fe"},
        ReplyCase{"\xc0\xaf", "(2 bytes, hex) c0 af"},
        ReplyCase{"\xed\xa0\x80", "(3 bytes, hex) ed a0 80"},
        ReplyCase{"a\xe9", "(2 bytes, hex) 61 e9"}));

}  // namespace
}  // namespace ovractl
