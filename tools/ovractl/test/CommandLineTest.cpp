// The command line as CLI11 takes it apart for ovractl: values checked before any call, the
// "--name=value" form, "--" and the command words with their actions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ovractl/Commands.h"
#include "ovractl/Options.h"

namespace ovractl {
namespace {

// Feeds tables of command lines to the program and compares what comes back. Refused lines go
// through Run, which must end with status 2, the expected first error line and an empty standard
// output. Accepted lines go to ParseArgs alone, and the parts of its result are compared with the
// row. Each row is one parameter of a gtest suite, so a further case needs a row and no new test
// body. The rows share no state, and none of them needs a running service.
struct RefusedCase {
    // Placed behind the test's own global options. A row may bring global options too: with
    // "--timeout=0" the line holds --timeout twice, first 1 and then 0, and the error must name
    // the 0.
    std::vector<std::string> argv;
    // Compared as a whole line, so the wording of the message and its range is fixed here. A
    // changed limit or phrase in a command needs the same change in its row.
    std::string error;  // the first line of the error output
};

// Has no setup of its own. Several suites instantiate it, and the first macro argument
// (OutOfRange, EqualsForm and so on) keeps their test names apart.
class RefusedLineTest : public ::testing::TestWithParam<RefusedCase> {};

// Nothing listens on port 1: a line that got past the checks would fail its call with exit
// status 1, not 2.
TEST_P(RefusedLineTest, IsAUsageErrorBeforeAnyCall) {
    // The global options stand in front because a row may contain "--": after it, "--target" would
    // be read as an argument. The timeout of one second keeps the wait short should a line reach
    // its call after all.
    std::vector<std::string> argv{"--target", "127.0.0.1:1", "--timeout", "1"};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    std::ostringstream out, err;
    // EXPECT rather than ASSERT, so that after a wrong status the two texts below are still
    // compared and show what happened instead.
    EXPECT_EQ(ovractl::Run(argv, out, err), 2) << err.str();
    // Lines after the first are left open. Without any line end find returns npos, and substr then
    // yields the whole text, so a message of a single line compares as well.
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), GetParam().error);
    EXPECT_EQ(out.str(), "");
}

// Many rows sit one step past a limit: 16 for 0 to 15, 257 for 0 to 256. 0x100000000 is
// 4294967296, one more than 32 bits hold, and must be refused rather than cut to 0; likewise "-1"
// must not wrap round to 4294967295, nor be taken for an option. The error quotes the text as
// typed, in hexadecimal too. "inf" fails because only finite numbers count. The last two rows rely
// on /nonexistent being absent.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, RefusedLineTest,
    ::testing::Values(
        RefusedCase{
            {"mixer-set", "0", "0", "300"},
            "ovractl: bad value \"300\" for level: expected a whole number from -128 to 127"},
        RefusedCase{{"mixer-set", "16", "0", "0"},
                    "ovractl: bad value \"16\" for output: expected a whole number from 0 to 15"},
        RefusedCase{
            {"gain-get", "257"},
            "ovractl: bad value \"257\" for channel: expected a whole number from 0 to 256"},
        RefusedCase{
            {"gain-set", "0", "1", "--spk-pos", "16"},
            "ovractl: bad value \"16\" for --spk-pos: expected a whole number from 0 to 15"},
        RefusedCase{{"gain-set", "0", "loud"},
                    "ovractl: bad value \"loud\" for gain: expected a number"},
        RefusedCase{{"preset", "call", "7"}, "ovractl: preset number must be 1 to 6, not \"7\""},
        RefusedCase{{"preset-store", "0"},
                    "ovractl: bad value \"0\" for preset: expected a whole number from 1 to 6"},
        RefusedCase{{"log-level", "256"},
                    "ovractl: bad value \"256\" for level: expected a whole number from 0 to 255"},
        RefusedCase{{"biquad", "0", "0", "70000", "1", "0.7", "4"},
                    "ovractl: bad value \"70000\" for frequency: expected a whole number from 0 "
                    "to 65535"},
        RefusedCase{{"biquad", "0", "0", "1000", "1", "0.7", "64"},
                    "ovractl: type: neither a filter type name nor a number 0-63: '64'"},
        RefusedCase{{"image", "erase", "0x100000000", "1"},
                    "ovractl: bad value \"0x100000000\" for address: expected a whole number "
                    "from 0 to 4294967295"},
        RefusedCase{{"mute", "-1"},
                    "ovractl: bad value \"-1\" for value: expected a whole number from 0 to "
                    "4294967295"},
        RefusedCase{{"delay", "0", "-1"},
                    "ovractl: bad value \"-1\" for samples: expected a whole number from 0 to "
                    "2147483647"},
        RefusedCase{{"mixer", "0", "1", "inf"},
                    "ovractl: bad value \"inf\" for level: expected a number"},
        RefusedCase{{"biquads", "0", "1000,1,0.7"},
                    "ovractl: stage '1000,1,0.7': expected frequency,gain,quality,type"},
        RefusedCase{{"password", "--len", "0x100000000", "get"},
                    "ovractl: bad value \"0x100000000\" for --len: expected a whole number from "
                    "0 to 4294967295"},
        RefusedCase{{"params-write", "/nonexistent/live.json"},
                    "ovractl: File does not exist: /nonexistent/live.json"},
        RefusedCase{{"update", "/nonexistent/firmware.hex"},
                    "ovractl: Path does not exist: /nonexistent/firmware.hex"}));

// The "=" form is checked like the separate value, and is no way to give a flag a value or an
// option none.
INSTANTIATE_TEST_SUITE_P(
    EqualsForm, RefusedLineTest,
    ::testing::Values(
        RefusedCase{{"log", "--port=0"},
                    "ovractl: bad port \"0\" for --port: expected a number from 1 to 65535"},
        RefusedCase{{"mqtt", "--count=0"},
                    "ovractl: bad value \"0\" for --count: expected a whole number greater than 0"},
        RefusedCase{{"--timeout=0", "status"},
                    "ovractl: bad value \"0\" for --timeout: expected a number of seconds greater "
                    "than 0"},
        RefusedCase{{"gain-set", "0", "1", "--spk-type=16"},
                    "ovractl: bad value \"16\" for --spk-type: expected a whole number from 0 to "
                    "15"},
        RefusedCase{{"scene", "read", "--output="}, "ovractl: option --output needs a value"},
        RefusedCase{{"delay", "0", "1", "--bypass=yes"}, "ovractl: option --bypass takes no value"},
        RefusedCase{{"gain-set", "0", "1", "--mute=0"}, "ovractl: option --mute takes no value"}));

// Words after "--" are arguments even when they look like options; they still count.
INSTANTIATE_TEST_SUITE_P(
    DoubleDash, RefusedLineTest,
    ::testing::Values(
        RefusedCase{{"write", "--", "--x"},
                    "ovractl: bad command byte \"--x\": expected a number from 0 to 255 (or 0x00 "
                    "to 0xff)"},
        RefusedCase{{"status", "--", "x"},
                    "ovractl: too many arguments for status (it takes none)"},
        RefusedCase{{"preset", "call", "--", "-2"},
                    "ovractl: preset number must be 1 to 6, not \"-2\""}));

// Commands with actions: the action is named, missing arguments are counted.
INSTANTIATE_TEST_SUITE_P(
    Actions, RefusedLineTest,
    ::testing::Values(
        RefusedCase{
            {"preset", "frob", "2"},
            "ovractl: preset: the action is list, read, call, store or delete, not \"frob\""},
        RefusedCase{{"scene"}, "ovractl: scene needs an argument: <read|restore>"},
        RefusedCase{{"preset", "store", "2"},
                    "ovractl: preset store needs 2 arguments: <n> <name>"},
        RefusedCase{{"image", "write", "0", "4", "0"},
                    "ovractl: image write needs 4 arguments: <address> <length> <offset> "
                    "<hexbytes>"},
        RefusedCase{{"--output", "f", "scene", "read"},
                    "ovractl: option --output of scene goes after the command"},
        RefusedCase{{"--addr", "4", "password", "get"},
                    "ovractl: option --addr of password goes after the command"},
        RefusedCase{{"log", "--output", "f"}, "ovractl: log takes no option --output"}));

// One accepted line and the parts ParseArgs must make of it. The last two members default to
// empty, so a row without arguments or options ends after its command.
struct AcceptedCase {
    std::vector<std::string> argv;
    // The name after parsing, which may differ from the words typed: "preset get" is expected as
    // "preset read".
    std::string command;
    std::vector<std::string> args{};
    // Holds the command's own options only: the row with "--timeout=2" expects nothing here. A
    // flag appears with an empty text, as in {"--bypass", ""}. The type has to match
    // Invocation::values, std::less<> included, because two maps compare only when their types are
    // equal.
    std::map<std::string, std::string, std::less<>> values{};
};

class AcceptedLineTest : public ::testing::TestWithParam<AcceptedCase> {};

// Calls ParseArgs instead of Run, so that no command is carried out and the parts can be inspected
// one by one.
TEST_P(AcceptedLineTest, NamesTheCommandItsArgumentsAndOptions) {
    auto inv = ParseArgs(GetParam().argv);
    // Has to be an ASSERT: the lines below read the invocation inside the result, which a failed
    // parse does not hold.
    ASSERT_TRUE(inv.Ok()) << inv.Err().Text();
    EXPECT_EQ(inv->command, GetParam().command);
    EXPECT_EQ(inv->args, GetParam().args);
    EXPECT_EQ(inv->values, GetParam().values);
    // Matters for the row with "--" before "hello --help": there "--help" is an argument and must
    // not switch the help on.
    EXPECT_FALSE(inv->options.help);
}

// The rows vary where things stand: an option between the two words of a command, an option after
// the arguments, "--" before the command itself. Arguments stay text as typed, so "0x2" is not
// turned into 2 and the non-ASCII name keeps its bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedLineTest,
    ::testing::Values(
        AcceptedCase{
            {"scene", "read", "--output=doc.json"}, "scene read", {}, {{"--output", "doc.json"}}},
        AcceptedCase{{"scene", "--output", "f", "read"}, "scene read", {}, {{"--output", "f"}}},
        AcceptedCase{{"preset", "store", "2", "--", "-x"}, "preset store", {"2", "-x"}},
        AcceptedCase{{"--", "preset", "call", "3"}, "preset call", {"3"}},
        AcceptedCase{{"--", "hello", "--help"}, "hello", {"--help"}},
        AcceptedCase{{"--timeout=2", "preset", "get", "0x2"}, "preset read", {"0x2"}},
        AcceptedCase{{"preset", "list"}, "preset list"},
        AcceptedCase{{"biquads", "0", "--len=3", "1,0,1,1", "2,0,1,1"},
                     "biquads",
                     {"0", "1,0,1,1", "2,0,1,1"},
                     {{"--len", "3"}}},
        AcceptedCase{{"password", "--addr", "0x10", "get", "--len=4"},
                     "password get",
                     {},
                     {{"--addr", "0x10"}, {"--len", "4"}}},
        AcceptedCase{{"preset", "store", "2", "Stage 舞台"}, "preset store", {"2", "Stage 舞台"}},
        AcceptedCase{{"delay", "0", "1", "--bypass"}, "delay", {"0", "1"}, {{"--bypass", ""}}}));

}  // namespace
}  // namespace ovractl
