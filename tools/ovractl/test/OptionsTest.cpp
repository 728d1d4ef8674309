#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ovractl/Options.h"

namespace ovractl {
namespace {
using namespace std::chrono_literals;

struct ParseCase {
    std::vector<std::string> argv{};
    std::string command{};
    std::vector<std::string> args{};
    std::string target = "127.0.0.1:5001";
    std::chrono::milliseconds timeout = 10s;
    std::optional<std::uint16_t> port{};
    std::optional<std::uint64_t> count{};
    std::optional<std::chrono::milliseconds> seconds{};
    bool help = false;
    std::vector<std::string> commandOptions{};
};

class ParseArgsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsTest, TakesTheCommandLineApart) {
    const ParseCase& c = GetParam();
    auto inv = ParseArgs(c.argv);
    ASSERT_TRUE(inv.Ok()) << inv.Err().Text();
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->args, c.args);
    EXPECT_EQ(inv->options.target, c.target);
    EXPECT_EQ(inv->options.timeout, c.timeout);
    EXPECT_EQ(inv->options.port, c.port);
    EXPECT_EQ(inv->options.count, c.count);
    EXPECT_EQ(inv->options.seconds, c.seconds);
    EXPECT_EQ(inv->options.help, c.help);
    EXPECT_EQ(inv->commandOptions, c.commandOptions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    ::testing::Values(
        ParseCase{.argv = {}, .command = ""},
        ParseCase{.argv = {"status"}, .command = "status"},
        ParseCase{.argv = {"--target", "10.0.0.2:6000", "hello", "bob"},
                  .command = "hello", .args = {"bob"}, .target = "10.0.0.2:6000"},
        // Options after the command, "=" form, fractions of seconds.
        ParseCase{.argv = {"read", "9", "{}", "--timeout=0.25"},
                  .command = "read", .args = {"9", "{}"}, .timeout = 250ms},
        ParseCase{.argv = {"log", "--port", "4000", "--count", "12", "--seconds", "1.5"},
                  .command = "log", .port = 4000, .count = 12, .seconds = 1500ms,
                  .commandOptions = {"--port", "--count", "--seconds"}},
        ParseCase{.argv = {"-h"}, .help = true},
        ParseCase{.argv = {"open", "--help"}, .command = "open", .help = true},
        // A negative number after the command is a value; "--" ends the options.
        ParseCase{.argv = {"read", "13", "-5"}, .command = "read", .args = {"13", "-5"}},
        ParseCase{.argv = {"name", "--", "--odd-name"}, .command = "name", .args = {"--odd-name"}},
        ParseCase{.argv = {"--target", "[::1]:5001", "ports"}, .command = "ports",
                  .target = "[::1]:5001"},
        // A tiny timeout is kept as one millisecond rather than zero.
        ParseCase{.argv = {"open", "--timeout", "0.0001"}, .command = "open", .timeout = 1ms}));

struct BadCase {
    std::vector<std::string> argv;
    std::string message;  // part of the error text
};

class ParseArgsErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseArgsErrorTest, RefusesWithAUsageError) {
    auto inv = ParseArgs(GetParam().argv);
    ASSERT_FALSE(inv.Ok());
    EXPECT_TRUE(inv.Err().Is(common::ErrorKind::InvalidArgument));
    EXPECT_NE(inv.Err().Text().find(GetParam().message), std::string::npos) << inv.Err().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsErrorTest,
    ::testing::Values(BadCase{{"--bogus", "status"}, "unknown option --bogus"},
                      BadCase{{"status", "--verbose"}, "unknown option --verbose"},
                      BadCase{{"status", "--timeout"}, "--timeout needs a value"},
                      BadCase{{"--timeout", "0", "status"}, "bad value \"0\" for --timeout"},
                      BadCase{{"--timeout", "-1", "status"}, "for --timeout"},
                      BadCase{{"--timeout", "nan", "status"}, "for --timeout"},
                      BadCase{{"--timeout", "10s", "status"}, "for --timeout"},
                      BadCase{{"--target", "localhost", "status"}, "is not host:port"},
                      BadCase{{"--target", ":5001", "status"}, "has no host"},
                      BadCase{{"--target", "localhost:70000", "status"}, "bad port \"70000\""},
                      BadCase{{"log", "--port", "0"}, "bad port \"0\" for --port"},
                      BadCase{{"log", "--count", "0"}, "for --count"},
                      BadCase{{"log", "--count", "-3"}, "for --count"},
                      BadCase{{"--help=yes"}, "--help takes no value"}));

TEST(SplitHostPortTest, SplitsHostAndPort) {
    struct Case {
        std::string text, host;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"127.0.0.1:5001", "127.0.0.1", 5001},
                          Case{"amp-pc.local:1", "amp-pc.local", 1},
                          Case{"[::1]:65535", "::1", 65535}}) {
        auto hp = SplitHostPort(c.text);
        ASSERT_TRUE(hp.Ok()) << c.text << ": " << hp.Err().Text();
        EXPECT_EQ(hp->host, c.host) << c.text;
        EXPECT_EQ(hp->port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace ovractl
