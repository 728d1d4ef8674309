/*
 * Checks how the tool splits a command line into command, arguments, global options and the
 * command's own option values, and how it splits a host:port text. Two tables drive ParseArgs: one
 * compares each field of the result, the other expects a refusal and a piece of its message.
 * ParseArgs hands over the values of a command's own options as raw text, so bad ones are tested
 * through Run, by exit status and error stream. No case needs a server.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ovractl/Commands.h"
#include "ovractl/Options.h"

namespace ovractl {
namespace {
using namespace std::chrono_literals;
using Values = std::map<std::string, std::string, std::less<>>;

// One command line and the full result expected from it. A case names only what differs from the
// defaults below, so the default target and the 10 s timeout are themselves checked by each case
// that leaves them out.
struct ParseCase {
    std::vector<std::string> argv{};
    std::string command{};
    std::vector<std::string> args{};
    std::string target = "127.0.0.1:5001";
    std::chrono::milliseconds timeout = 10s;
    bool help = false;
    // Keyed by the option name with its dashes, and holding the text as typed.
    Values values{};
};

class ParseArgsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgsTest, TakesTheCommandLineApart) {
    const ParseCase& c = GetParam();
    auto inv = ParseArgs(c.argv);
    // Must be fatal: the lines below reach into the result, which exists only on success.
    ASSERT_TRUE(inv.Ok()) << inv.Err().Text();
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->args, c.args);
    EXPECT_EQ(inv->options.target, c.target);
    EXPECT_EQ(inv->options.timeout, c.timeout);
    EXPECT_EQ(inv->options.help, c.help);
    EXPECT_EQ(inv->values, c.values);
}

// No name generator is given, so gtest names the cases by their position, and inserting one
// renumbers those after it. In the "--" cases the word after it can still be the command: "-- name
// --help" gives command "name" with "--help" as its argument, and help stays false. The last case
// asks for 0.0001 s, which is 0.1 ms and would be cut to 0 in whole milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    ::testing::Values(
        ParseCase{.argv = {}, .command = ""}, ParseCase{.argv = {"status"}, .command = "status"},
        ParseCase{.argv = {"--target", "10.0.0.2:6000", "hello", "bob"},
                  .command = "hello",
                  .args = {"bob"},
                  .target = "10.0.0.2:6000"},
        // Options after the command, "=" form, fractions of seconds.
        ParseCase{.argv = {"read", "9", "{}", "--timeout=0.25"},
                  .command = "read",
                  .args = {"9", "{}"},
                  .timeout = 250ms},
        // The global options on both sides of the command; given twice, the last counts.
        ParseCase{.argv = {"--timeout", "3", "read", "--target=[::1]:7", "9", "--timeout", "4"},
                  .command = "read",
                  .args = {"9"},
                  .target = "[::1]:7",
                  .timeout = 4s},
        // The command's own options, kept as given: the handler checks their values.
        ParseCase{.argv = {"log", "--port", "4000", "--count", "12", "--seconds=1.5"},
                  .command = "log",
                  .values = {{"--port", "4000"}, {"--count", "12"}, {"--seconds", "1.5"}}},
        ParseCase{.argv = {"mqtt", "--count", "1", "--count", "2"},
                  .command = "mqtt",
                  .values = {{"--count", "2"}}},
        ParseCase{.argv = {"-h"}, .help = true},
        ParseCase{.argv = {"open", "--help"}, .command = "open", .help = true},
        ParseCase{.argv = {"--help", "log"}, .command = "log", .help = true},
        // A negative number after the command is a value; "--" ends the options.
        ParseCase{.argv = {"read", "13", "-5"}, .command = "read", .args = {"13", "-5"}},
        ParseCase{.argv = {"name", "--", "--odd-name"}, .command = "name", .args = {"--odd-name"}},
        ParseCase{.argv = {"--", "name", "--help"}, .command = "name", .args = {"--help"}},
        // Once a command is named, a word naming another command is its argument.
        ParseCase{.argv = {"hello", "open"}, .command = "hello", .args = {"open"}},
        ParseCase{.argv = {"help", "read"}, .command = "help", .args = {"read"}},
        // An unknown command is named by the caller, with everything after it as arguments.
        ParseCase{.argv = {"frobnicate", "1"}, .command = "frobnicate", .args = {"1"}},
        ParseCase{.argv = {"--target", "[::1]:5001", "ports"},
                  .command = "ports",
                  .target = "[::1]:5001"},
        // A tiny timeout is kept as one millisecond rather than zero.
        ParseCase{.argv = {"open", "--timeout", "0.0001"}, .command = "open", .timeout = 1ms}));

// A command line that ParseArgs must refuse. The message is matched anywhere in the error text, so
// a case can quote just the part that matters to it.
struct BadCase {
    std::vector<std::string> argv;
    std::string message;  // part of the error text
};

class ParseArgsErrorTest : public ::testing::TestWithParam<BadCase> {};

// The first check is fatal because the error may be read only from a failed result.
TEST_P(ParseArgsErrorTest, RefusesWithAUsageError) {
    auto inv = ParseArgs(GetParam().argv);
    ASSERT_FALSE(inv.Ok());
    EXPECT_TRUE(inv.Err().Is(common::ErrorKind::InvalidArgument));
    EXPECT_NE(inv.Err().Text().find(GetParam().message), std::string::npos) << inv.Err().Text();
}

// The rows keep similar mistakes apart. An option no command knows is "unknown", --count is known
// but not taken by status, and --port is valid for log but stands before it. "--port=" followed by
// 4000 is still a missing value: the next word does not fill the gap. "-x" counts as an option,
// although "-5" passes as a value in the table above. "10s" fails because a timeout is a bare
// number of seconds, and 70000 exceeds the largest port, 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsErrorTest,
    ::testing::Values(BadCase{{"--bogus", "status"}, "unknown option --bogus"},
                      BadCase{{"status", "--verbose"}, "unknown option --verbose"},
                      BadCase{{"status", "--verbose=2"}, "unknown option --verbose"},
                      BadCase{{"read", "9", "-x"}, "unknown option -x"},
                      BadCase{{"status", "--count", "3"}, "status takes no option --count"},
                      BadCase{{"--port", "4000", "log"}, "option --port of log goes after"},
                      BadCase{{"status", "--timeout"}, "option --timeout needs a value"},
                      BadCase{{"log", "--port"}, "option --port needs a value"},
                      BadCase{{"log", "--port=", "4000"}, "option --port needs a value"},
                      BadCase{{"--timeout", "0", "status"}, "bad value \"0\" for --timeout"},
                      BadCase{{"--timeout", "-1", "status"}, "for --timeout"},
                      BadCase{{"--timeout", "nan", "status"}, "for --timeout"},
                      BadCase{{"--timeout", "10s", "status"}, "for --timeout"},
                      BadCase{{"--target", "localhost", "status"}, "is not host:port"},
                      BadCase{{"--target", ":5001", "status"}, "has no host"},
                      BadCase{{"--target", "localhost:70000", "status"}, "bad port \"70000\""},
                      BadCase{{"--help=yes"}, "option --help takes no value"}));

// The values of the follower options are checked by the command, before it connects.
TEST(FollowerOptionsTest, BadValuesAreUsageErrorsNamingTheOption) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // The values sit just outside what is allowed: 0 and 65536 enclose the valid ports, and a
    // count or duration of 0 is refused too.
    for (const Case& c :
         {Case{{"log", "--port", "0"}, "ovractl: bad port \"0\" for --port"},
          Case{{"mqtt", "--port=65536"}, "ovractl: bad port \"65536\" for --port"},
          Case{{"log", "--count", "0"}, "ovractl: bad value \"0\" for --count"},
          Case{{"log", "--count", "-3"}, "ovractl: bad value \"-3\" for --count"},
          Case{{"mqtt", "--seconds", "0"}, "ovractl: bad value \"0\" for --seconds"}}) {
        std::ostringstream out, err;
        EXPECT_EQ(ovractl::Run(c.argv, out, err), 2) << c.message;
        // Searching backwards from position 0 can match only at the start, so the error stream has
        // to begin with this message, while more text may follow it.
        EXPECT_EQ(err.str().rfind(c.message, 0), 0u) << err.str();
        // Usage errors belong on the error stream alone.
        EXPECT_EQ(out.str(), "");
    }
}

// Brackets mark an IPv6 host, whose own colons would otherwise blur the split: "[::1]:65535" gives
// host "::1", without brackets, and port 65535. Ports 1 and 65535 are the two ends of the valid
// range.
TEST(SplitHostPortTest, SplitsHostAndPort) {
    struct Case {
        std::string text, host;
        std::uint16_t port;
    };
    for (const Case& c :
         {Case{"127.0.0.1:5001", "127.0.0.1", 5001}, Case{"amp-pc.local:1", "amp-pc.local", 1},
          Case{"[::1]:65535", "::1", 65535}}) {
        auto hp = SplitHostPort(c.text);
        // Fatal, so a failed split ends the whole test, and the cases after it are not tried.
        ASSERT_TRUE(hp.Ok()) << c.text << ": " << hp.Err().Text();
        EXPECT_EQ(hp->host, c.host) << c.text;
        EXPECT_EQ(hp->port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace ovractl
