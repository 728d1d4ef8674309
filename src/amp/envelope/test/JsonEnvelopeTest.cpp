/*
 * Pins the exact text of envelopes in both directions: the members read from a request, the layout
 * of a reply and the way a body is embedded. JsonRemoveEscape serves as the yardstick for ordinary
 * bodies, while its own cases pin outputs that are no longer valid JSON.
 */
#include <gtest/gtest.h>

#include "amp/envelope/JsonEnvelope.h"
#include "jsonpath/JsonPath.h"

namespace amp::envelope {
namespace {

TEST(JsonEnvelopeTest, ReadsMembersMissingOnesAsEmpty) {
    auto req = ReadEnvelope(R"({"method":"version","type":"read","body":{"a":[1,2]}})");
    EXPECT_EQ(req.module, "");
    EXPECT_EQ(req.method, "version");
    EXPECT_EQ(req.type, "read");
    EXPECT_EQ(req.body, R"({"a":[1,2]})");

    // Text that does not parse raises no error; its members read as empty.
    auto bad = ReadEnvelope("not json");
    EXPECT_EQ(bad.method, "");
}

// The third case calls the setters in reverse, Rc first and Module last, so call order must not
// show in the text.
TEST(JsonEnvelopeTest, ReplyMembersComeInFixedOrder) {
    struct Case {
        EnvelopeReply reply;
        const char* want;
    } cases[] = {
        {EnvelopeReply(), R"({"rc":1})"},
        {EnvelopeReply().Rc(0), R"({"rc":0})"},
        {EnvelopeReply().Rc(0).Type("writeRsp").Method("set").Module("gain"),
         R"({"module":"gain","method":"set","type":"writeRsp","rc":0})"},
        {EnvelopeReply().Method("version").Type("readRsp").Rc(0).Body(R"({"version":"0.1.0"})"),
         R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reply.Text(), c.want);
}

TEST(JsonEnvelopeTest, BodyMatchesJsonRemoveEscapeForOrdinaryContent) {
    // Ordinary here means no escapes and no string value that starts with { or ends with }; either
    // would make the two texts differ.
    const std::string body = R"({"list":[{"preset":1,"name":"Live room","valid":true}]})";
    auto asString =
        jsonpath::SetString(R"({"method":"list","type":"readRsp","rc":0})", "body", body);
    ASSERT_TRUE(asString.Ok());
    EXPECT_EQ(EnvelopeReply().Method("list").Type("readRsp").Rc(0).Body(body).Text(),
              JsonRemoveEscape(*asString));
}

TEST(JsonEnvelopeTest, BodyWithQuotesAndBackslashesStaysValidJson) {
    // JsonRemoveEscape would break both values: the inner quotes would end "name" early and {x}
    // would lose its quotes.
    const std::string body = R"({"name":"say \"hi\" C:\\dir","other":"{x}"})";
    auto text = EnvelopeReply().Method("m").Type("readRsp").Rc(0).Body(body).Text();
    auto parsed = jsonpath::Parse(text);
    ASSERT_TRUE(parsed.Ok()) << text;
    EXPECT_EQ(jsonpath::String(*parsed, "body.name"), R"(say "hi" C:\dir)");
    EXPECT_EQ(jsonpath::String(*parsed, "body.other"), "{x}");
}

// The expected body keeps its quotes, since Body stores the text already encoded as a JSON string.
TEST(JsonEnvelopeTest, InvalidBodyIsStoredAsAString) {
    auto text = EnvelopeReply().Body("plain words").Text();
    EXPECT_EQ(text, R"({"rc":1,"body":"plain words"})");
}

// In the second case the freed quote ends the string after a; in the third a plain string turns
// into {x}.
TEST(JsonRemoveEscapeTest, ActsOnTextNotStructure) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {R"({"body":"{\"version\":\"0.1.0\"}"})", R"({"body":{"version":"0.1.0"}})"},
        {R"({"name":"a\"b"})", R"({"name":"a"b"})"},
        {R"({"name":"{x}"})", R"({"name":{x}})"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonRemoveEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace amp::envelope
