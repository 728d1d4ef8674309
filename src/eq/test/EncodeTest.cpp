/*
 * Encodes JSON documents into an empty image and compares the byte runs that come out, address by
 * address. The helper `encode` expects success, so a document that is not valid JSON shows up as
 * an empty list and not as an error. Tables cover the record bytes, the edges of the JSON reader,
 * records outside the layout and arrays that are too long; the last group calls the codec directly
 * because it needs the status. Record tables are encoded twice, once with an escaped name in
 * front, so that both paths of the reader must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "common_testing/Sanitizer.h"
#include "eq/EqService.h"
#include "jsonpath/JsonPath.h"
#include "platform/ThreadStack.h"

namespace eq {
namespace {

using testutil::Bytes;

// One contiguous run of written bytes. Records that touch are expected as a single run, so gain
// channels 0 and 1 make one block of 8 bytes at 3840, while a gap between records starts a new
// block.
struct Block {
    std::uint32_t addr;
    Bytes data;
    bool operator==(const Block&) const = default;
};

std::vector<Block> runsOf(const hexa::Image& image) {
    std::vector<Block> out;
    for (const auto& r : image.Runs()) out.push_back({r.addr, r.data});
    return out;
}

std::vector<Block> encode(bool layout16, const std::string& doc) {
    const auto codec = testutil::MakeCodec(layout16);
    hexa::Image image;
    // Holds for invalid documents too, since EqEncode reports those as success with nothing
    // written. A document with an array over its limit would fail here and needs a direct call to
    // EqEncode.
    EXPECT_TRUE(codec->EqEncode(doc, image).Ok());
    return runsOf(image);
}

struct EncodeCase {
    const char* name;
    bool layout16;
    std::string doc;
    std::vector<Block> want;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EqEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// The same document with an escaped member name in front, which the reader has to unescape to
// compare; the member itself means nothing to the encoder.
std::string withEscapedName(const std::string& doc) {
    // Text that does not begin with a brace comes back unchanged, so its two encodings are
    // trivially equal. An object must have at least one member: the inserted comma would make an
    // empty one invalid.
    if (doc.size() < 2 || doc[0] != '{') return doc;
    return "{\"\\u0058\":0," + doc.substr(1);
}

TEST_P(EqEncodeTest, WritesTheRecords) {
    const auto& c = GetParam();
    EXPECT_EQ(encode(c.layout16, c.doc), c.want);
    EXPECT_EQ(encode(c.layout16, withEscapedName(c.doc)), c.want);
}

// Values read the same in a document with and without an escaped name (which takes the reader's
// unescaping path), including where numbers leave the usual ranges.
TEST(EqEncodeParserTest, BothParsersReadValuesAlike) {
    // The values go into the documents as raw text, so entries such as 01, .5 or tru make the
    // whole document invalid. No expected bytes are given: the test only demands that both paths
    // agree, whether on a record or on nothing.
    const char* values[] = {
        "0",
        "-0",
        "1",
        "-1",
        "300",
        "70000",
        "65535.9",
        "-1.5",
        "1e2",
        "1E+2",
        "2.5e-1",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "123456789012345678901234567890",
        "1e308",
        "-1e308",
        "1e-320",
        "1e400",
        "true",
        "false",
        "null",
        "\"12\"",
        "\"-3\"",
        "\"1.5\"",
        "\" 1\"",
        "\"\"",
        "[]",
        "{}",
        "[1]",
        "\"\\u0031\"",
        "\"Ã©\"",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "tru",
    };
    for (const char* v : values) {
        // The value is tried as a field, as the channel that decides the address, and in three
        // biquad fields that are converted in different ways.
        for (
            const char* shape :
            {R"({"Delay":[{"channel":1,"param":{"sample":%s}}]})",
             R"({"Delay":[{"channel":%s,"param":{"sample":7}}]})",
             R"({"Biquad":[{"channel":0,"param":{"biquad":[{"iBiquad":1,"frequency":%s,"quality":%s,"gain":%s}]}}]})"}) {
            std::string doc;
            for (const char* p = shape; *p != 0; ++p) {
                // Each placeholder gets the same value, three times in the last shape. The extra
                // step skips the letter after the percent sign.
                if (p[0] == '%' && p[1] == 's') {
                    doc += v;
                    ++p;
                } else {
                    doc.push_back(*p);
                }
            }
            EXPECT_EQ(encode(true, doc), encode(true, withEscapedName(doc))) << doc;
        }
    }
}

// Texts at the edges of JSON, each shown with what the encoder makes of it.
TEST(EqEncodeParserTest, UnusualDocuments) {
    struct Case {
        std::string doc;
        std::vector<Block> want;
    };
    // In the first case channel 2 wins over channel 1, which puts the record at 3744 + 2 * 2 =
    // 3748. A leading byte order mark and outer spaces are accepted, but text after the document
    // or a trailing comma drops everything. The 200 nested arrays stay within the depth limit and
    // give nothing because the root is not an object.
    const Case cases[] = {
        // A repeated member: the last value counts.
        {R"({"Delay":[{"channel":1,"channel":2,"param":{"sample":1}}]})", {{3748, {1, 0}}}},
        {"\xEF\xBB\xBF"
         R"({"Delay":[{"channel":1,"param":{"sample":1}}]})",
         {{3746, {1, 0}}}},
        {R"( {"Delay":[{"channel":1,"param":{"sample":1}}]} )", {{3746, {1, 0}}}},
        {R"({"Delay":[{"channel":1,"param":{"sample":1}}]} x)", {}},
        {R"({"Delay":[{"channel":1,"param":{"sample":1}}],})", {}},
        {std::string(200, '[') + std::string(200, ']'), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(true, c.doc), c.want) << c.doc;
}

// How the document is read where JSON leaves room: repeated names, elements given as text,
// escapes, nesting and values no parser can hold. A document that is not valid JSON anywhere,
// even in a member the encoder never reads, encodes nothing.
TEST(EqEncodeParserTest, ReadsLikeTheJsonLayer) {
    constexpr std::size_t kDeep = 257;
    // Placed in front of the doubtful part in many cases below. An empty result then proves that a
    // later error also discards a good record that was read before it.
    const std::string delay1 = R"("Delay":[{"channel":1,"param":{"sample":1}}])";
    const std::vector<Block> wrote1 = {{3746, {1, 0}}};
    // `levels` must be at least 1, since one is subtracted for the root: 256 gives the object and
    // 255 arrays.
    auto nested = [&](std::size_t levels) {
        // The root object is the first level.
        return "{" + delay1 + ",\"x\":" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string doc;
        std::vector<Block> want;
    };
    // Invalid text has a different reach depending on where it stands. Inside an element given as
    // a string it costs that element only, and the next one is still written; in the document
    // itself it costs everything. Numbers differ too: 1e400 cannot be held and makes the document
    // invalid, whereas 1e-400 becomes zero and an integer beyond 64 bits is accepted.
    const Case cases[] = {
        {"repeated member, last counts",
         R"({"Delay":[{"channel":1,"param":{"sample":1}}],"Delay":[{"channel":2,"param":{"sample":2}}]})",
         {{3748, {2, 0}}}},
        {"repeated member, last is no array", "{" + delay1 + R"(,"Delay":5})", {}},
        {"repeated param replaces the whole object",
         R"({"Delay":[{"channel":1,"param":{"sample":1},"param":{}}]})",
         {{3746, {0, 0}}}},
        // "01" is row 1 as well: the repeated "1" keeps its first place, so its last levels are
        // written first and the "01" row is refused.
        {"repeated mixer row keeps its place",
         R"({"Mixer":[{"param":{"mixer":{"1":[1],"01":[5,5],"1":[2]}}}]})",
         {{3930, {2}}}},
        {"element as invalid text is skipped",
         R"({"Delay":["{\"channel\":1,","{\"channel\":2,\"param\":{\"sample\":2}}"]})",
         {{3748, {2, 0}}}},
        {"element that is no object reads as zeros", R"({"Delay":[5]})", {{3744, {0, 0}}}},
        {"escaped names and values",
         R"({"Delay":[{"ch\u0061nnel":2,"param":{"sample":"\u0033"}}]})",
         {{3748, {3, 0}}}},
        {"nesting at the limit", nested(256), wrote1},
        {"nesting beyond the limit", nested(257), {}},
        {"surrogate pair", "{" + delay1 + R"(,"x":"\ud83d\ude00"})", wrote1},
        {"lone surrogate", "{" + delay1 + R"(,"x":"\ud800"})", {}},
        {"lone low surrogate", "{" + delay1 + R"(,"x":"\udc00 "})", {}},
        {"bad escape", "{" + delay1 + R"(,"x":"\q"})", {}},
        {"raw control character", "{" + delay1 + ",\"x\":\"a\tb\"}", {}},
        {"invalid UTF-8", "{" + delay1 + ",\"x\":\"\xC3\"}", {}},
        {"number too large", "{" + delay1 + R"(,"x":1e400})", {}},
        {"number too small reads as zero", "{" + delay1 + R"(,"x":1e-400})", wrote1},
        {"integer beyond 64 bits", "{" + delay1 + R"(,"x":-99999999999999999999})", wrote1},
        {"bad number", "{" + delay1 + R"(,"x":1.e5})", {}},
        {"bad literal", "{" + delay1 + R"(,"x":nul})", {}},
        {"trailing comma in an array", "{" + delay1 + R"(,"x":[1,]})", {}},
        {"missing colon", "{" + delay1 + R"(,"x" 1})", {}},
        // A string value read by nobody, then a colon: it must not pass for a member name.
        {"string followed by a colon", R"({"Delay":[{"channel":1,"param":"a":1}}]})", {}},
        // A NUL byte where a token may begin ends the text; the nesting is still counted over
        // all of it.
        {"NUL ends the text", "{" + delay1 + "}" + std::string(1, '\0') + "x{", wrote1},
        {"NUL inside the document", "{" + delay1 + std::string(1, '\0') + "}", {}},
        {"NUL inside a string", "{" + delay1 + ",\"x\":\"a" + std::string(1, '\0') + "\"}", {}},
        {"nesting beyond the limit after a NUL",
         "{" + delay1 + "}" + std::string(1, '\0') + std::string(kDeep, '['),
         {}},
        {"element text ended by an escaped NUL",
         R"({"Delay":["{\"channel\":1,\"param\":{\"sample\":1}}\u0000x"]})", wrote1},
        {"scalar document", "5", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(true, c.doc), c.want) << c.name;
}

// The deepest documents the encoder reads, on a thread with a small stack: nesting at the limit
// in the document, and again inside an element given as text, which is read while the walk
// over the document is under way. One level more is refused.
TEST(EqEncodeParserTest, DeepestDocumentsOnASmallStack) {
    using common_testing::kAddressSanitizer;
    // An eighth of a usual Windows thread's stack; AddressSanitizer's unoptimised frames of the
    // recursive walk take about four times as much.
    constexpr std::size_t kSmallStack = (kAddressSanitizer ? 1024 : 256) * 1024;
    constexpr std::size_t kLimit = jsonpath::kMaxDepth;
    const std::vector<Block> wrote1 = {{3746, {1, 0}}};
    // An object (the first level) with a member of arrays nested below it; `q` is its quote.
    auto deepObject = [](std::string_view members, std::size_t levels, std::string_view q) {
        // The object counts as one level, so `levels` - 1 arrays follow and `levels` must not be
        // 0. Inside a JSON string the quotes around the member name have to be escaped, which is
        // why `q` is passed in.
        return "{" + std::string(members) + "," + std::string(q) + "x" + std::string(q) + ":" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    const auto document = [&](std::size_t levels) {
        return deepObject(R"("Delay":[{"channel":1,"param":{"sample":1}}])", levels, "\"");
    };
    const auto elementText = [&](std::size_t levels) {
        // The outer document is only an object and an array deep. With a limit of 256 the string
        // adds 255 opening brackets, 257 in all, so this case passes only if brackets inside
        // strings are left out of the outer count. The element's text then has the full limit to
        // itself.
        return R"({"Delay":[")" +
               deepObject(R"(\"channel\":1,\"param\":{\"sample\":1})", levels, R"(\")") + "\"]}";
    };
    std::vector<std::vector<Block>> got;
    // Only the encoding runs on the small stack. The blocks are collected by reference and
    // compared afterwards on the test's own stack.
    const bool ran = platform::RunOnStack(kSmallStack, [&] {
        for (const auto& doc :
             {document(kLimit), elementText(kLimit), document(kLimit + 1), elementText(kLimit + 1)})
            got.push_back(encode(true, doc));
    });
    // Without a completed run `got` may be short, and comparing it would report the wrong problem.
    ASSERT_TRUE(ran);
    // The two refused texts give empty lists because too much nesting counts as invalid JSON, not
    // as an error of the call.
    EXPECT_EQ(got, (std::vector<std::vector<Block>>{wrote1, wrote1, {}, {}}));
}

// As channel 2, stage 3 this lands at 2 * 234 + 3 * 6 = 486. The frequency 999.5 rounds to 1000,
// 03 E8. Quality 71 shifted up by six bits plus type 4 is 11 C4, and gain is -35 + 120 = 85, or
// 55. The last byte is 80 for the bypass, 08 for order 1 and 3 for the filterType: 8B.
const std::string kStage =
    R"({"iBiquad":3,"type":4,"frequency":999.5,"quality":0.71,"gain":-3.5,"bBypass":1,"order":1,"filterType":3})";

// Values too wide for a field keep their low bits: 70000 is stored as 4464, hex 1170, and spkType
// 17 as 1. An absent biquad gain is code 78, which is 0 dB. Limiter release is divided by ten
// towards zero, so 109 gives 10 and -15 gives -1. Mixer cells lie at base + row * inputs + input:
// 3908 + 2 * 22 + 5 = 3957. Where two members name one record, the encoder's visiting order
// decides and not the document's, so Mixer beats Mixer2 and Limit beats Limiter. The text "7.5"
// reads as 0, unlike "7".
INSTANTIATE_TEST_SUITE_P(
    Records, EqEncodeTest,
    ::testing::Values(
        EncodeCase{
            "MainGain",
            true,
            R"({"Gain":[{"channel":256,"param":{"gain":-3.5,"mute":1,"invert":0,"spkPos":2,"spkType":1}}]})",
            {{3904, {0x02, 0xFF, 0xDD, 0x21}}}},
        EncodeCase{
            "MainGain12",
            false,
            R"({"Gain":[{"channel":256,"param":{"gain":"-3.5","mute":1,"invert":1,"spkPos":2,"spkType":17}}]})",
            {{2928, {0x03, 0xFF, 0xDD, 0x21}}}},
        EncodeCase{"LastGainChannel",
                   true,
                   R"({"Gain":[{"channel":15,"param":{"gain":"12.0"}}]})",
                   {{3900, {0x00, 0x00, 0x78, 0x00}}}},
        EncodeCase{"Biquad",
                   true,
                   R"({"Biquad":[{"channel":2,"param":{"biquad":[)" + kStage + "]}}]}",
                   {{486, {0x03, 0xE8, 0x11, 0xC4, 0x55, 0x8B}}}},
        EncodeCase{
            "BiquadAsText12",
            false,
            R"({"Biquad":[")" +
                std::string(
                    R"({\"channel\":1,\"param\":{\"biquad\":[{\"iBiquad\":0,\"frequency\":70000.4}]}})") +
                R"("]})",
            {{234, {0x11, 0x70, 0x00, 0x00, 0x78, 0x00}}}},
        // Codes are rounded: 0.29 and 0.57 keep their codes; -0.06 dB rounds to -1 tenth.
        EncodeCase{
            "QualityAndGainRounded",
            true,
            R"({"Biquad":[{"channel":0,"param":{"biquad":[{"iBiquad":0,"quality":0.29,"gain":-0.06},{"iBiquad":1,"quality":0.57,"gain":2.3}]}}]})",
            {{0, {0x00, 0x00, 0x07, 0x40, 0x77, 0x00, 0x00, 0x00, 0x0E, 0x40, 0x8F, 0x00}}}},
        EncodeCase{
            "GainRounded",
            true,
            R"({"Gain":[{"channel":0,"param":{"gain":"2.3"}},{"channel":1,"param":{"gain":-0.29}}]})",
            {{3840, {0x00, 0x00, 0x17, 0x00, 0x00, 0xFF, 0xFD, 0x00}}}},
        EncodeCase{"MixerObject",
                   true,
                   R"({"Mixer":[{"param":{"mixer":{"3":[1,-1]}}}]})",
                   {{3974, {0x01, 0xFF}}}},
        EncodeCase{"MixerObject12",
                   false,
                   R"({"Mixer":[{"param":{"mixer":{"2":[5],"0":[7,8]}}}]})",
                   {{2932, {7, 8}}, {2964, {5}}}},
        EncodeCase{"MixerRowsArray",
                   false,
                   R"({"Mixer":[{"param":{"mixer":[[1,2],[],[3]]}}]})",
                   {{2932, {1, 2}}, {2964, {3}}}},
        EncodeCase{"Mixer2",
                   true,
                   R"({"Mixer2":[{"channel":2,"param":{"input":5,"gain":-2}}]})",
                   {{3957, {0xFE}}}},
        EncodeCase{
            "Mixer2BlockedByMixerRow",
            true,
            R"({"Mixer2":[{"channel":1,"param":{"input":0,"gain":9}}],"Mixer":[{"param":{"mixer":{"1":[4]}}}]})",
            {{3930, {4}}}},
        EncodeCase{
            "Delay",
            true,
            R"({"Delay":[{"channel":0,"param":{"sample":300}},{"channel":1,"param":{"sample":70000}}]})",
            {{3744, {0x2C, 0x01, 0x70, 0x11}}}},
        EncodeCase{
            "LimitAndLimiter",
            true,
            R"({"Limiter":[{"channel":0,"param":{"gain":9}},{"channel":1,"param":{"gain":-10,"threshold":-20,"attack":5,"release":109}}],)"
            R"("Limit":[{"channel":0,"param":{"gain":1,"release":-15}}]})",
            {{3776, {0x01, 0x00, 0x00, 0xFF, 0xF6, 0xEC, 0x05, 0x0A}}}},
        EncodeCase{
            "SourceLoudnessPhase",
            true,
            R"({"Phase":[{"channel":15,"param":{"phase":300,"frequency":1000}}],"Loudness":[{"channel":0,"param":{"loudness":-1}}],)"
            R"("Source":[{"channel":0,"param":{"main":1,"mixer":-1,"gain":300}}]})",
            {{4260, {0x01, 0xFF, 0x2C, 0xFF}}, {4324, {0x01, 0x2C, 0x03, 0xE8}}}},
        EncodeCase{
            "ValueReadingRules",
            true,
            R"({"Delay":[{"channel":"2","param":{"sample":true}},{"channel":3.9,"param":{"sample":"7"}},{"channel":4,"param":{"sample":"7.5"}}]})",
            {{3748, {1, 0, 7, 0, 0, 0}}}},
        // Values beyond 64 bits saturate before their low bits are kept.
        EncodeCase{"HugeValues",
                   true,
                   R"({"Gain":[{"channel":0,"param":{"gain":1e300,"spkPos":1e300,"spkType":-1}}]})",
                   {{3840, {0x00, 0xFF, 0xFF, 0xFF}}}},
        EncodeCase{
            "FirstRecordWins",
            true,
            R"({"Gain":[{"channel":1,"param":{"gain":1}},{"channel":1,"param":{"gain":2}}]})",
            {{3844, {0x00, 0x00, 0x0A, 0x00}}}},
        EncodeCase{"InvalidElementSkipped",
                   true,
                   R"({"Delay":["{not json",{"channel":1,"param":{"sample":1}}]})",
                   {{3746, {1, 0}}}},
        EncodeCase{"InvalidDocument", true, R"({"Delay":[{"channel":1,"param":{"sample":1}}])", {}},
        EncodeCase{
            "NoKnownMember", true, R"({"Other":[{"channel":1}],"Mixer2":{"channel":1}})", {}}),
    [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

// Records outside the layout would land in a neighbouring region; they are skipped, and the
// in-range record of the same document is still written.
TEST(EqEncodeRangeTest, RecordsOutsideTheLayoutAreSkipped) {
    struct Case {
        bool layout16;
        const char* member;
        const char* element;
    };
    // The cases sit just past a bound, where a miss would hit real data. Gain channel 16 would be
    // 3840 + 16 * 4 = 3904, the main gain, which may only be reached as channel 256. Stage 39 of
    // channel 0 would be 234, the first stage of channel 1. Mixer row 16 would start at 4260, the
    // source record, and input 22 of row 0 is the first cell of row 1.
    const Case cases[] = {
        {true, "Gain", R"({"channel":16,"param":{"gain":1}})"},
        {false, "Gain", R"({"channel":12,"param":{"gain":1}})"},
        {true, "Gain", R"({"channel":-1,"param":{"gain":1}})"},
        {true, "Gain", R"({"channel":255,"param":{"gain":1}})"},
        {true, "Biquad", R"({"channel":16,"param":{"biquad":[{"iBiquad":0,"frequency":1}]}})"},
        {false, "Biquad", R"({"channel":12,"param":{"biquad":[{"iBiquad":0,"frequency":1}]}})"},
        {true, "Biquad", R"({"channel":0,"param":{"biquad":[{"iBiquad":39,"frequency":1}]}})"},
        {true, "Biquad", R"({"channel":0,"param":{"biquad":[{"iBiquad":-1,"frequency":1}]}})"},
        {true, "Mixer", R"({"param":{"mixer":{"16":[1]}}})"},
        {false, "Mixer", R"({"param":{"mixer":{"12":[1]}}})"},
        {true, "Mixer2", R"({"channel":0,"param":{"input":22,"gain":1}})"},
        {false, "Mixer2", R"({"channel":0,"param":{"input":16,"gain":1}})"},
        {true, "Mixer2", R"({"channel":16,"param":{"input":0,"gain":1}})"},
        {true, "Delay", R"({"channel":16,"param":{"sample":1}})"},
        {true, "Limit", R"({"channel":16,"param":{"gain":1}})"},
        {false, "Limiter", R"({"channel":12,"param":{"gain":1}})"},
        {true, "Source", R"({"channel":1,"param":{"main":1}})"},
        {true, "Loudness", R"({"channel":1,"param":{"loudness":1}})"},
        {true, "Phase", R"({"channel":16,"param":{"phase":1}})"},
        {false, "Phase", R"({"channel":12,"param":{"phase":1}})"},
    };
    for (const auto& c : cases) {
        // An in-range record of another module shows that encoding went on.
        const bool delay = std::string(c.member) == "Delay";
        // The marker needs a member name other than the tested one, because a repeated member
        // replaces the earlier one and the marker would vanish. Its element carries both "sample"
        // and "phase", so the same text serves as a delay or a phase record.
        const std::string doc = std::string("{\"") + (delay ? "Phase" : "Delay") +
                                R"(":[{"channel":0,"param":{"sample":1,"phase":1}}],")" + c.member +
                                "\":[" + c.element + "]}";
        const std::uint32_t marker =
            delay ? (c.layout16 ? 4264 : 3128) : (c.layout16 ? 3744 : 2808);
        // The value 1 is high byte first in a phase record, followed by a zero frequency, and low
        // byte first in a delay record.
        const Bytes markerBytes = delay ? Bytes{0, 1, 0, 0} : Bytes{1, 0};
        // The whole image is compared, so a stray write anywhere adds or changes a block.
        EXPECT_EQ(encode(c.layout16, doc), (std::vector<Block>{{marker, markerBytes}})) << doc;
    }
}

std::string repeated(const std::string& item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + item;
    return out;
}

// Gives the text as a quoted JSON string with its inner quotes escaped, ready to stand as an
// element.
std::string jsonString(const std::string& text) { return jsonpath::Dump(jsonpath::Json(text)); }

// All elements name channel 0, so however many there are, one record is written and only their
// number matters. The stages below work the same way with stage 0.
std::string gains(std::size_t n) { return repeated(R"({"channel":0,"param":{"gain":1}})", n); }
std::string stages(std::size_t n) { return repeated(R"({"iBiquad":0,"frequency":1})", n); }
std::string biquad(std::size_t stageCount) {
    return R"({"channel":0,"param":{"biquad":[)" + stages(stageCount) + "]}}";
}
std::string mixerRows(std::size_t n) {
    std::string rows;
    // Each row gets its own key, so the limit is met by distinct rows and not by repeats of one
    // name.
    for (std::size_t i = 0; i < n; ++i)
        rows += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":[1]";
    return R"({"param":{"mixer":{)" + rows + "}}}";
}
std::string levels(std::size_t n) { return "[" + repeated("1", n) + "]"; }

// An array longer than the layout has records for is refused whole while it is read: the
// document writes nothing and the error names the array. Each bound is what a document naming
// every record once needs, and an array at its bound is taken.
TEST(EqEncodeLimitTest, ArraysLongerThanTheLayoutAreRefused) {
    const std::string room = ", more than the layout has room for";
    struct Case {
        bool layout16;
        std::string doc;
        std::string err;  // empty: taken
    };
    // The Gain bound is one above the outputs, 17 or 13, for the main gain; Mixer2 allows one
    // element per cell, 16 * 22 = 352. Totals catch repeated members that are each within their
    // own bound: 27 * 17 = 459 elements stay under 467 but 28 * 17 = 476 do not. Likewise 17 * 39
    // = 663 stages exceed 16 * 39 = 624, and 257 * 22 = 5654 levels exceed 5632. Arrays of 65536
    // entries under names the encoders do not read pass, as they are not kept.
    const Case cases[] = {
        {true, "{\"Gain\":[" + gains(17) + "]}", ""},
        {true, "{\"Gain\":[" + gains(18) + "]}", "\"Gain\" holds more than 17 elements" + room},
        {false, "{\"Gain\":[" + gains(14) + "]}", "\"Gain\" holds more than 13 elements" + room},
        {true, "{\"Gain\":[" + repeated("0", 1 << 16) + "]}",
         "\"Gain\" holds more than 17 elements" + room},
        {true, "{\"Delay\":[" + repeated("{}", 17) + "]}",
         "\"Delay\" holds more than 16 elements" + room},
        {true, "{\"Limiter\":[" + repeated("{}", 17) + "]}",
         "\"Limiter\" holds more than 16 elements" + room},
        {false, "{\"Phase\":[" + repeated("{}", 13) + "]}",
         "\"Phase\" holds more than 12 elements" + room},
        {true, "{\"Source\":[{},{}]}", "\"Source\" holds more than 1 element" + room},
        {true, "{\"Loudness\":[{},{}]}", "\"Loudness\" holds more than 1 element" + room},
        {true, "{\"Mixer2\":[" + repeated(R"({"param":{"gain":1}})", 352) + "]}", ""},
        {true, "{\"Mixer2\":[" + repeated("{}", 353) + "]}",
         "\"Mixer2\" holds more than 352 elements" + room},
        {true, "{\"Biquad\":[" + repeated(biquad(1), 16) + "]}", ""},
        {true, "{\"Biquad\":[" + repeated(biquad(1), 17) + "]}",
         "\"Biquad\" holds more than 16 elements" + room},
        {true, "{\"Biquad\":[" + biquad(39) + "]}", ""},
        {true, "{\"Biquad\":[" + biquad(40) + "]}",
         "\"param.biquad\" holds more than 39 stages" + room},
        {true, R"({"Biquad":[{"param":{"biquad":[)" + repeated("{}", 1 << 16) + "]}}]}",
         "\"param.biquad\" holds more than 39 stages" + room},
        // An element given as text is read with the same bounds.
        {true, "{\"Biquad\":[" + jsonString(biquad(40)) + "]}",
         "\"param.biquad\" holds more than 39 stages" + room},
        {true, "{\"Mixer\":[" + mixerRows(16) + "]}", ""},
        {true, "{\"Mixer\":[" + mixerRows(17) + "]}",
         "\"param.mixer\" holds more than 16 rows" + room},
        {false, R"({"Mixer":[{"param":{"mixer":[)" + repeated("[]", 13) + "]}}]}",
         "\"param.mixer\" holds more than 12 rows" + room},
        {true, R"({"Mixer":[{"param":{"mixer":{"0":)" + levels(22) + "}}}]}", ""},
        {true, R"({"Mixer":[{"param":{"mixer":{"0":)" + levels(23) + "}}}]}",
         "a row of \"param.mixer\" holds more than 22 levels" + room},
        {false, R"({"Mixer":[{"param":{"mixer":[)" + levels(17) + "]}}]}",
         "a row of \"param.mixer\" holds more than 16 levels" + room},
        // A member or "param" given again replaces the earlier one; the repeats count too.
        {true, "{" + repeated("\"Gain\":[" + gains(17) + "]", 27) + "}", ""},
        {true, "{" + repeated("\"Gain\":[" + gains(17) + "]", 28) + "}",
         "the document holds more than 467 elements in all" + room},
        {true,
         R"({"Biquad":[{"channel":0,"param":{)" + repeated("\"biquad\":[" + stages(39) + "]", 17) +
             "}}]}",
         "the document holds more than 624 biquad stages in all" + room},
        {true, R"({"Mixer":[{"param":{"mixer":{)" + repeated("\"0\":" + levels(22), 257) + "}}}]}",
         "the document holds more than 5632 mixer levels in all" + room},
        // Arrays the encoders do not read are not kept, whatever their length.
        {true, R"({"Other":[)" + repeated("0", 1 << 16) + R"(],"Delay":[{"param":{"sample":1}}]})",
         ""},
        {true,
         R"({"Gain":[{"channel":0,"param":{"gain":1,"x":[)" + repeated("0", 1 << 16) + "]}}]}", ""},
    };
    for (const Case& c : cases) {
        // Some documents run to more than a hundred thousand characters, so only the start is
        // shown on failure.
        SCOPED_TRACE(c.doc.substr(0, 80));
        const auto codec = testutil::MakeCodec(c.layout16);
        hexa::Image image;
        const auto st = codec->EqEncode(c.doc, image);
        if (c.err.empty()) {
            EXPECT_TRUE(st.Ok()) << st.Err().Text();
            // Success alone proves little, because an invalid document succeeds as well. Written
            // bytes show that the document was really read.
            EXPECT_FALSE(image.Empty());
        } else {
            // Stops before the error is read from a status that holds none.
            ASSERT_FALSE(st.Ok());
            EXPECT_EQ(st.Err().Kind(), common::ErrorKind::InvalidArgument);
            EXPECT_EQ(st.Err().Text(), c.err);
            // The limit is met while reading, before any record reaches the image, so there is no
            // partial result to undo.
            EXPECT_TRUE(image.Empty());
        }
    }
    // The encoder of one element refuses the same way.
    auto codec = New();
    hexa::Image image;
    // A direct call to one encoder takes the element without the document around it, and the
    // message is the same as through EqEncode.
    const auto st = codec.FindEncoder("biquad")->Encode(biquad(40), image);
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Text(), "\"param.biquad\" holds more than 39 stages" + room);
    EXPECT_TRUE(image.Empty());
}

TEST(EncoderTest, SingleElementsAndInvalidText) {
    auto codec = New();
    const Encoder* gain = codec.FindEncoder("gain");
    ASSERT_NE(gain, nullptr);
    hexa::Image image;
    // Unlike EqEncode, which accepts invalid text and writes nothing, a single encoder reports it
    // as an error. The same image is used again below, so a leftover from this call would show up
    // in the final comparison.
    auto bad = gain->Encode("{\"channel\":", image);
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Text(), "encoder gain json file is invalid");
    EXPECT_TRUE(image.Empty());

    const Encoder* phase = codec.FindEncoder("phase");
    ASSERT_NE(phase, nullptr);
    ASSERT_TRUE(
        phase->Encode(R"({"channel":1,"param":{"phase":65536,"frequency":-1}})", image).Ok());
    // Channel 1 is at 4264 + 4 = 4268. Both fields keep their low 16 bits: 65536 becomes 00 00 and
    // -1 becomes FF FF.
    EXPECT_EQ(runsOf(image), (std::vector<Block>{{4268, {0x00, 0x00, 0xFF, 0xFF}}}));
}

}  // namespace
}  // namespace eq
