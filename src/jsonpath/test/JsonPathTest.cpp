/*
 * Checks the path layer through its public functions, mostly with tables of rows that each name an
 * input and the expected result. Reading tests share one document, kDoc, while setting tests
 * compare the exact output text, so member order and escaping are checked too. Nesting limits are
 * tried at the boundary and one step past it, then again on a thread with a small stack. The
 * ParseApart tests use Parse as their reference: the member and the rest together must match the
 * ordinary tree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common_testing/Sanitizer.h"
#include "jsonpath/JsonPath.h"
#include "platform/ThreadStack.h"

namespace jsonpath {
namespace {

using common_testing::kAddressSanitizer;

// Valid and Parse take different routes through the parser, accept against a built tree, so each
// row is put to both and they must agree.
TEST(JsonPathValidTest, TellsCompleteValuesFromBrokenText) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Blanks around a value are fine, but a second value after the first is not, and neither is an
    // empty text or a control character in front.
    const Case cases[] = {
        {R"({"a":1})", true}, {"[1,2]", true},    {"\"x\"", true}, {"0", true},
        {" {} ", true},       {"", false},        {"{", false},    {R"({"a":})", false},
        {"{} {}", false},     {"{'a':1}", false}, {"nul", false},  {"\x02{}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Valid(c.text), c.valid) << c.text;
        EXPECT_EQ(Parse(c.text).Ok(), c.valid) << c.text;
    }
    auto bad = Parse("{");
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Kind(), common::ErrorKind::InvalidArgument);
    EXPECT_EQ(bad.Err().Text(), "invalid json");
}

// Repeats `open` and `close` the same number of times around `inner`: depth 2 with "[" and "]"
// gives "[[]]". An `open` that includes a member name, such as {"a":, makes nested objects.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Nesting is limited where a text is read, so no later walk over a document can exhaust the
// stack; brackets inside strings are text, not nesting.
TEST(JsonPathValidTest, RefusesNestingDeeperThanTheLimit) {
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    // 1000 brackets are far over the limit of 256, so the row using this string fails if brackets
    // inside strings are counted.
    const std::string deepInString = "\"" + std::string(1000, '[') + "\"";
    // The mixed rows open two levels per repetition, so 128 repetitions reach 256 and the inner
    // "[]" makes 257. In the escaped quote row, a scan that took the quote for the string's end
    // would count four brackets too many. The sibling row peaks at 201 levels but would reach 401
    // if closed arrays were still counted.
    const Case cases[] = {
        {"arrays at the limit", nested(kMaxDepth, "[", "", "]"), true},
        {"arrays one past", nested(kMaxDepth + 1, "[", "", "]"), false},
        {"objects at the limit", nested(kMaxDepth, R"({"a":)", "0", "}"), true},
        {"objects one past", nested(kMaxDepth + 1, R"({"a":)", "0", "}"), false},
        {"mixed at the limit", nested(kMaxDepth / 2, R"({"a":[)", "", "]}"), true},
        {"mixed one past", nested(kMaxDepth / 2, R"({"a":[)", "[]", "]}"), false},
        {"far past",
         R"({"method":"version","type":"read","body":)" + nested(200000, "[", "", "]") + "}",
         false},
        {"brackets in a string", "[" + deepInString + "]", true},
        {"escaped quote keeps the string open", nested(kMaxDepth, "[", R"("\"[[[[")", "]"), true},
        {"siblings do not add up",
         "[" + nested(200, "[", "", "]") + "," + nested(200, "[", "", "]") + "]", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Valid(c.text), c.valid) << c.name;
        EXPECT_EQ(Parse(c.text).Ok(), c.valid) << c.name;
        // The empty path names the root, so Exists tells here just whether the text was accepted.
        // The explicit string_view selects the text overload, because a std::string could also
        // convert to Json.
        EXPECT_EQ(Exists(std::string_view(c.text), ""), c.valid) << c.name;
    }
}

// One document read through every reader; each row names a path and what each reader gives.
constexpr const char* kDoc = R"({
  "method": "set", "rc": 0, "neg": -7, "big": 18446744073709551615,
  "f": -3.99, "huge": 1e300, "t": true, "n": null,
  "s_int": "-12", "s_num": "2.5", "s_exp": "1e3", "s_bad": "12abc", "s_inf": "inf", "s_sp": " 1",
  "body": {"list": [{"name": "a"}, {"name": "b", "v": [1, 2, 3]}], "obj": {"k": "v"}},
  "dot.ted": 5, "10": "ten"
})";

// One path with the result of each reader. A missing path expects empty texts and zeros, so
// `exists` is what tells it apart from a null or an empty string.
struct ReadCase {
    const char* path;
    bool exists;
    const char* string;
    const char* raw;
    std::int64_t integer;
    double number;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show a row as its
// path instead of as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.path; }

class JsonPathReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonPathReadTest, ReadsByTheValueRules) {
    const auto& c = GetParam();
    auto doc = Parse(kDoc);
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(Exists(*doc, c.path), c.exists);
    EXPECT_EQ(String(*doc, c.path), c.string);
    EXPECT_EQ(Raw(*doc, c.path), c.raw);
    EXPECT_EQ(Int(*doc, c.path), c.integer);
    EXPECT_DOUBLE_EQ(Number(*doc, c.path), c.number);
    // The text readers agree with the document readers.
    EXPECT_EQ(String(std::string_view(kDoc), c.path), c.string);
    EXPECT_EQ(Int(std::string_view(kDoc), c.path), c.integer);
}

// The rows sit on the edges of the value rules. "big" has all 64 bits set and so reads as -1, "f"
// is cut toward zero to -3, and "huge" saturates. "s_num" is 0 as an integer because ".5" is left
// over, yet 2.5 as a number. "n" exists but its string is empty, while its raw text is null.
// "body.obj.#" exists with length 0 although an object is no array. "dot.ted" without the escape
// looks for a member "dot", and "10" is a member name because the root is an object.
INSTANTIATE_TEST_SUITE_P(
    Paths, JsonPathReadTest,
    ::testing::Values(
        ReadCase{"method", true, "set", "\"set\"", 0, 0}, ReadCase{"rc", true, "0", "0", 0, 0},
        ReadCase{"neg", true, "-7", "-7", -7, -7},
        ReadCase{"big", true, "18446744073709551615", "18446744073709551615", -1,
                 18446744073709551615.0},
        ReadCase{"f", true, "-3.99", "-3.99", -3, -3.99},
        ReadCase{"huge", true, "1e+300", "1e+300", std::numeric_limits<std::int64_t>::max(), 1e300},
        ReadCase{"t", true, "true", "true", 1, 1}, ReadCase{"n", true, "", "null", 0, 0},
        ReadCase{"s_int", true, "-12", "\"-12\"", -12, -12},
        ReadCase{"s_num", true, "2.5", "\"2.5\"", 0, 2.5},
        ReadCase{"s_exp", true, "1e3", "\"1e3\"", 0, 1000},
        ReadCase{"s_bad", true, "12abc", "\"12abc\"", 0, 0},
        ReadCase{"s_inf", true, "inf", "\"inf\"", 0, 0},
        ReadCase{"s_sp", true, " 1", "\" 1\"", 0, 0}, ReadCase{"missing", false, "", "", 0, 0},
        ReadCase{"body.obj", true, R"({"k":"v"})", R"({"k":"v"})", 0, 0},
        ReadCase{"body.list.1.name", true, "b", "\"b\"", 0, 0},
        ReadCase{"body.list.1.v.2", true, "3", "3", 3, 3},
        ReadCase{"body.list.2.name", false, "", "", 0, 0},
        ReadCase{"body.list.x", false, "", "", 0, 0}, ReadCase{"body.list.#", true, "2", "2", 2, 2},
        ReadCase{"body.list.1.v.#", true, "3", "3", 3, 3},
        ReadCase{"body.obj.#", true, "0", "0", 0, 0}, ReadCase{"method.x", false, "", "", 0, 0},
        ReadCase{"dot\\.ted", true, "5", "5", 5, 5}, ReadCase{"dot.ted", false, "", "", 0, 0},
        ReadCase{"10", true, "ten", "\"ten\"", 0, 0}));

// The deepest document the layer reads and the longest path it sets, on a thread with a small
// stack: every walk over a document (parsing, reading by path, dumping, copying, comparing,
// destroying) recurses at most once per level, and the limits keep the levels few.
TEST(JsonPathValidTest, DeepestDocumentAndLongestPathOnASmallStack) {
    // An eighth of a usual Windows thread's stack; the unoptimised frames of the recursive dump
    // under AddressSanitizer and UndefinedBehaviorSanitizer overflowed 4 MiB: sixteen MiB there.
    constexpr std::size_t kSmallStack = (kAddressSanitizer ? 16384 : 256) * 1024;
    // Exactly kMaxDepth objects around the number 7, the most that Parse accepts.
    const std::string deepest = nested(kMaxDepth, R"({"a":)", "7", "}");
    std::string longest = "a";  // kMaxDepth elements
    // Counting starts at 1 because the string already holds the first element; the path ends up
    // with 256 elements and 255 dots.
    for (std::size_t i = 1; i < kMaxDepth; ++i) longest += ".a";
    // The ASSERT macros inside return from the lambda only, so the check on `ran` after it is
    // still reached.
    const bool ran = platform::RunOnStack(kSmallStack, [&] {
        auto doc = Parse(deepest);
        ASSERT_TRUE(doc.Ok());
        EXPECT_EQ(Int(*doc, longest), 7);
        // Reading member "a" takes off the outermost object, which leaves one level fewer than the
        // whole document.
        EXPECT_EQ(Raw(*doc, "a"), nested(kMaxDepth - 1, R"({"a":)", "7", "}"));
        // Copying, comparing and dumping each walk the full depth, as does the destruction at the
        // end of the lambda.
        const Json copy = *doc;
        EXPECT_TRUE(copy == *doc);
        EXPECT_EQ(Dump(copy), deepest);

        // Starting from the empty text, the path alone creates all 256 objects, which must give
        // the same text as the nested helper.
        auto built = SetRaw("", longest, "7");
        ASSERT_TRUE(built.Ok()) << built.Err().Text();
        EXPECT_EQ(*built, deepest);
        // The deepest value at the end of the longest path: the most a document can nest.
        auto deepestBuilt = SetRaw("", longest, deepest);
        ASSERT_TRUE(deepestBuilt.Ok()) << deepestBuilt.Err().Text();
        // The path adds 256 levels and the value brings 256 more. The result is compared as text,
        // since Parse would refuse 512 levels.
        EXPECT_EQ(*deepestBuilt, nested(2 * kMaxDepth, R"({"a":)", "7", "}"));

        // One element more makes 257, which Set refuses before it stores anything.
        auto tooLong = SetRaw("", longest + ".a", "7");
        ASSERT_FALSE(tooLong.Ok());
        EXPECT_EQ(tooLong.Err().Text(), "json path of more than 256 elements");
    });
    EXPECT_TRUE(ran);
}

// The parameterised suite above is registered under its "Paths/" prefix, so these plain tests form
// a suite of their own.
TEST(JsonPathReadTest, LengthAndIterationOverArrays) {
    auto doc = Parse(kDoc);
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(Length(*doc, "body.list"), 2u);
    // With and without the final "#" the length is the same.
    EXPECT_EQ(Length(*doc, "body.list.#"), 2u);
    EXPECT_EQ(Length(*doc, "body.obj"), 0u);
    EXPECT_EQ(Length(*doc, "missing"), 0u);
    std::vector<std::string> names;
    // The order of the names also shows that the elements are visited in array order.
    ForEach(*doc, "body.list", [&](const Json& e) { names.push_back(String(e, "name")); });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // Counts the calls to show that ForEach skips an object instead of visiting its members.
    int calls = 0;
    ForEach(*doc, "body.obj", [&](const Json&) { ++calls; });
    EXPECT_EQ(calls, 0);
    // Compares addresses: the empty path must give the root itself, not a copy.
    EXPECT_EQ(Find(*doc, ""), &*doc);
    // A final "#" yields a length and no node, so Find has nothing to point to.
    EXPECT_EQ(Find(*doc, "body.list.#"), nullptr);
}

// The texts are cut off or empty. Although "a" can be seen in the first one, nothing is read from
// a text that does not parse as a whole.
TEST(JsonPathReadTest, InvalidTextReadsAsMissing) {
    EXPECT_FALSE(Exists(std::string_view("{\"a\":1"), "a"));
    EXPECT_EQ(Int(std::string_view("{\"a\":1"), "a"), 0);
    EXPECT_EQ(Raw(std::string_view(""), "a"), "");
    // Here "#" is the entire path and would mean the length of the root array, had the text been
    // complete.
    EXPECT_EQ(Length(std::string_view("[1"), "#"), 0u);
}

// Replies are built by setting members one after another; each row is one step on the text of
// the row before it, starting from the empty text.
TEST(JsonPathSetTest, BuildsTextsStepByStep) {
    // `want` is the whole text after the step, not just the member that was set.
    struct Step {
        const char* path;
        Json value;
        const char* want;
    };
    // The fourth row passes JSON-looking text as a C string, so it is stored as a string with its
    // quotes escaped and not as an object. The last row sets "rc" again, which must change it in
    // place and not move it to the end.
    const std::vector<Step> steps = {
        {"method", "version", R"({"method":"version"})"},
        {"type", "readRsp", R"({"method":"version","type":"readRsp"})"},
        {"rc", 1, R"({"method":"version","type":"readRsp","rc":1})"},
        {"body", R"({"version":"0.1.0"})",
         R"({"method":"version","type":"readRsp","rc":1,"body":"{\"version\":\"0.1.0\"}"})"},
        {"rc", 0,
         R"({"method":"version","type":"readRsp","rc":0,"body":"{\"version\":\"0.1.0\"}"})"},
    };
    std::string text;
    for (const auto& s : steps) {
        auto r = Set(text, s.path, s.value);
        ASSERT_TRUE(r.Ok()) << s.path;
        EXPECT_EQ(*r, s.want) << s.path;
        // Feeds the result into the next step, so the rows depend on their order.
        text = *r;
    }
}

TEST(JsonPathSetTest, CreatesContainersAndAppends) {
    struct Case {
        const char* text;
        const char* path;
        const char* raw;
        const char* want;
    };
    // "list.-1" creates the array when it is missing and extends it when it is there. "list.2" on
    // two elements is the one index past the end that is allowed. "o.1" shows that an index-like
    // element stays a member name in an existing object, and "a.b" that a null member gives way to
    // an object.
    const Case cases[] = {
        {"", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
        {"", "list.-1", "1", R"({"list":[1]})"},
        {R"({"list":[1]})", "list.-1", R"({"x":2})", R"({"list":[1,{"x":2}]})"},
        {R"({"list":[1,2]})", "list.0", "9", R"({"list":[9,2]})"},
        {R"({"list":[1,2]})", "list.2", "3", R"({"list":[1,2,3]})"},
        {"", "list.0.name", "\"x\"", R"({"list":[{"name":"x"}]})"},
        {R"({"o":{"1":0}})", "o.1", "5", R"({"o":{"1":5}})"},
        {R"({"a":null})", "a.b", "true", R"({"a":{"b":true}})"},
        {R"({"b":1,"a":2})", "b", "[1]", R"({"b":[1],"a":2})"},
        {"", "k\\.dot", "0", R"({"k.dot":0})"},
        {"null", "a", "0", R"({"a":0})"},
    };
    for (const auto& c : cases) {
        // SetRaw parses the value first, so `raw` may be any JSON value, such as an object or an
        // array.
        auto r = SetRaw(c.text, c.path, c.raw);
        ASSERT_TRUE(r.Ok()) << c.text << " " << c.path;
        EXPECT_EQ(*r, c.want) << c.text << " " << c.path;
    }
}

TEST(JsonPathSetTest, RefusesPathsThatDoNotFit) {
    struct Case {
        const char* text;
        const char* path;
        const char* raw;
        const char* err;
    };
    // The first two rows break the text and then the value, and both give the same error. "a.1" on
    // an empty array lies more than one past the end, since only index 0 could be appended.
    // "a.-1.b" fails because "-1" is accepted only as the last element, and "0.x" because the path
    // would go through the number 1.
    const Case cases[] = {
        {"{", "a", "1", "invalid json"},
        {"{}", "a", "{", "invalid json"},
        {"{}", "", "1", "empty json path"},
        {R"({"a":1})", "a.b", "1", "json path a.b does not fit the document"},
        {R"({"a":"s"})", "a.0", "1", "json path a.0 does not fit the document"},
        {R"({"a":[]})", "a.x", "1", "json path a.x does not fit the document"},
        {R"({"a":[]})", "a.1", "1", "json path a.1 does not fit the document"},
        {R"({"a":[]})", "a.-1.b", "1", "json path a.-1.b does not fit the document"},
        {"[1]", "0.x", "1", "json path 0.x does not fit the document"},
    };
    for (const auto& c : cases) {
        auto r = SetRaw(c.text, c.path, c.raw);
        ASSERT_FALSE(r.Ok()) << c.text << " " << c.path;
        EXPECT_EQ(r.Err().Kind(), common::ErrorKind::InvalidArgument);
        // The message is compared in full, so the path must appear in it as the caller wrote it.
        EXPECT_EQ(r.Err().Text(), c.err);
    }
}

// Quotes, a backslash and a line break need escaping in JSON; String must give back exactly the
// characters that SetString was given.
TEST(JsonPathSetTest, StringValuesAreEscapedAndReadBack) {
    auto r = SetString("", "body", "a \"quoted\"\\ text\n");
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(*r, R"({"body":"a \"quoted\"\\ text\n"})");
    EXPECT_EQ(String(std::string_view(*r), "body"), "a \"quoted\"\\ text\n");
}

// A member kept apart as its text reads as Parse reads it, and the rest parses without it.
TEST(JsonPathApartTest, TheMemberIsItsTextAndTheRestParsesWithoutIt) {
    struct Case {
        const char* text;
        std::optional<std::string_view> member;  // as written in the text
    };
    // The rows vary what surrounds the value. Blanks before and after it are left out but those
    // inside are kept, and a bracket or an escaped quote in a string must not end it early. The
    // numbers are followed by a comma, a brace and a blank, because the parser reads one character
    // past a number and that character has to be cut off again.
    const Case cases[] = {
        {R"({"method":"set","body":{"Gain":[1,2]},"type":"write"})", R"({"Gain":[1,2]})"},
        {R"({"body" :  [ 1, {"a":"]"} ] })", R"([ 1, {"a":"]"} ])"},
        {R"({"body":"a \"quoted\" }"})", R"("a \"quoted\" }")"},
        {R"({"body":-1.5e3,"type":"write"})", "-1.5e3"},
        {R"({"body":12})", "12"},
        {R"({"body":12 })", "12"},
        {R"({"body":true,"x":null})", "true"},
        {R"({"body":null})", "null"},
        {R"({"body":1,"body":{"b":2}})", R"({"b":2})"},          // the last one counts
        {R"({"x":{"body":1},"y":[{"body":2}]})", std::nullopt},  // not at the top level
        {R"({"method":"set"})", std::nullopt},
        {R"([{"body":1}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto apart = ParseApart(c.text, "body");
        ASSERT_TRUE(apart.Ok());
        // Compares the characters, so spacing inside the member counts, unlike in the tree
        // comparison below.
        EXPECT_EQ(apart->member, c.member);
        auto whole = Parse(c.text);
        ASSERT_TRUE(whole.Ok());
        if (c.member) {
            auto member = Parse(*c.member);
            ASSERT_TRUE(member.Ok());
            // The member's text, parsed alone, must equal the node that Parse built for it; for a
            // repeated member that is the last one.
            EXPECT_EQ(*member, *Find(*whole, "body"));
            // Taking the member out of the full tree leaves what `rest` should hold. Without a
            // member nothing is removed, and `rest` must equal the whole document.
            whole->erase("body");
        }
        EXPECT_EQ(apart->rest, *whole);
    }
    // A cut-off text, an error inside the member, an empty text and extra characters after the
    // value. The second shows that the member is still checked although it is not built.
    for (const char* bad : {R"({"body":)", R"({"body":[1,]})", "", R"({"body":1} x)"}) {
        EXPECT_FALSE(ParseApart(bad, "body").Ok()) << bad;
    }
}

}  // namespace
}  // namespace jsonpath
