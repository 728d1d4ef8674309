/*
 * Tests the JSON logger through its public functions: level parsing, filtering, escaping and time
 * format. The logger writes to a string stream, whose text is split into lines and mostly read
 * back with a JSON parser, so the checks cover both the exact bytes and what a reader would get
 * from them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "logger/JsonLine.h"
#include "logger/Logger.h"

namespace logger {
namespace {

// getline drops the line feed, and the one ending the last line adds no empty entry, so the size
// equals the number of records.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(LoggerTest, LevelNamesParseInAnyCase) {
    struct Case {
        const char* text;
        bool ok;
        // Ignored when ok is false; the Info there is a filler.
        Level level;
    } cases[] = {
        {"info", true, Level::Info},     {"DEBUG", true, Level::Debug}, {"Warn", true, Level::Warn},
        {"error", true, Level::Error},   {"trace", false, Level::Info}, {"", false, Level::Info},
        {"warning", false, Level::Info},
    };
    for (const auto& c : cases) {
        auto r = UnmarshalText(c.text);
        ASSERT_EQ(r.Ok(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(*r, c.level) << c.text;
        else
            EXPECT_EQ(r.Err().Text(), "unrecognized log level");
    }
}

TEST(LoggerTest, WarnLevelDropsInfoAndDebug) {
    std::ostringstream out;
    auto log = New(out, "WARN");
    ASSERT_TRUE(log.Ok());
    (*log)->Debug("d");
    (*log)->Info("i");
    (*log)->Warn("w");
    (*log)->Error("e");
    auto got = lines(out.str());
    // Stops the test before got[0] and got[1] are used if the count is wrong.
    ASSERT_EQ(got.size(), 2u);
    auto first = nlohmann::json::parse(got[0]);
    EXPECT_EQ(first["level"], "warn");
    EXPECT_EQ(first["message"], "w");
    EXPECT_EQ(nlohmann::json::parse(got[1])["level"], "error");
}

TEST(LoggerTest, LineHasAlphabeticalKeysAndHtmlSafeEscapes) {
    std::ostringstream out;
    auto log = New(out, "info");
    ASSERT_TRUE(log.Ok());
    (*log)->Info("a<b>&\"c\"\n");
    auto got = lines(out.str());
    ASSERT_EQ(got.size(), 1u);
    const std::string& line = got[0];
    // With position 0, rfind can match only at the start, so this is a prefix test; the time after
    // it changes from run to run.
    EXPECT_EQ(
        line.rfind(
            "{\"level\":\"info\",\"message\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\",\"ts\":\"", 0),
        0u)
        << line;
    // Parsing has to undo the escapes and return the original message.
    EXPECT_EQ(nlohmann::json::parse(line)["message"], "a<b>&\"c\"\n");
}

TEST(LoggerTest, UnknownLevelGivesAJsonErrorLine) {
    std::ostringstream out;
    auto log = New(out, "trace");
    ASSERT_FALSE(log.Ok());
    auto j = nlohmann::json::parse(log.Err().Text());
    EXPECT_EQ(j["level"], "error");
    EXPECT_EQ(j["message"], "unrecognized log level: trace");
    EXPECT_TRUE(j.contains("ts"));
    // The failure is reported through the result alone; New writes nothing to the stream.
    EXPECT_TRUE(out.str().empty());
}

TEST(JsonLineTest, TimeDropsTrailingFractionZeros) {
    using namespace std::chrono;
    auto base = sys_days{2026y / March / 1} + 14h + 5min + 9s;
    struct Case {
        nanoseconds frac;
        const char* want;
    } cases[] = {
        {0ns, "2026-03-01T14:05:09Z"},
        {42ms, "2026-03-01T14:05:09.042Z"},
        {123456789ns, "2026-03-01T14:05:09.123456789Z"},
        {500us, "2026-03-01T14:05:09.0005Z"},
    };
    // The sum counts nanoseconds; the cast is needed where the system clock has coarser ticks.
    for (const auto& c : cases)
        EXPECT_EQ(Rfc3339NanoUtc(time_point_cast<system_clock::duration>(base + c.frac)), c.want);
}

TEST(JsonLineTest, InvalidUtf8AndControlCharactersStayValidJson) {
    std::string out;
    AppendJsonString(out, std::string("x\x01y\xff\xc3\xa9", 6));
    EXPECT_EQ(out, "\"x\\u0001y\\ufffd\xc3\xa9\"");
    EXPECT_TRUE(nlohmann::json::accept(out));
}

}  // namespace
}  // namespace logger
