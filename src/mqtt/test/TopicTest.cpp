/*
 * Checks topic matching and topic validity on their own, with no router or store involved. Two
 * tables drive two parameterized tests, one comparing a filter with a name and the other asking
 * whether a text is valid as a filter and as a name. The rows are independent and share no state.
 */
#include <gtest/gtest.h>

#include "mqtt/Topic.h"

namespace mqtt {
namespace {

// The unnamed namespace keeps this apart from the different MatchCase of the retained store's
// tests.
struct MatchCase {
    const char* filter;
    const char* name;
    bool match;
};

class TopicMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(TopicMatchTest, Matches) {
    const auto& c = GetParam();
    // A row whose filter is malformed stops here, so that a slip in the table is not mistaken for
    // a matching result.
    ASSERT_TRUE(IsValidTopicFilter(c.filter)) << c.filter;
    EXPECT_EQ(TopicMatches(c.filter, c.name), c.match) << c.filter << " vs " << c.name;
}

// "+/+/#" matches "a/b" because "#" also stands for its parent: the two "+" take "a" and "b", and
// nothing needs to be left over. "+/b/#" fails on "a/c/b" because "b" is compared with the second
// level only.
INSTANTIATE_TEST_SUITE_P(
    Table, TopicMatchTest,
    ::testing::Values(
        MatchCase{"mcu/log", "mcu/log", true}, MatchCase{"mcu/log", "mcu/logs", false},
        MatchCase{"mcu/log", "mcu", false}, MatchCase{"mcu", "mcu/log", false},
        MatchCase{"MCU/log", "mcu/log", false},
        // '#': the level itself, its parent and everything below
        MatchCase{"#", "a", true}, MatchCase{"#", "a/b/c", true}, MatchCase{"#", "/a", true},
        MatchCase{"a/#", "a", true}, MatchCase{"a/#", "a/b/c", true}, MatchCase{"a/#", "a/", true},
        MatchCase{"a/#", "ab", false}, MatchCase{"a/#", "b/a", false},
        // '+': exactly one level, which may be empty
        MatchCase{"+", "a", true}, MatchCase{"+", "a/b", false}, MatchCase{"+", "/a", false},
        MatchCase{"+/+", "/a", true}, MatchCase{"/+", "/a", true}, MatchCase{"a/+", "a/", true},
        MatchCase{"a/+", "a", false}, MatchCase{"a/+/c", "a/b/c", true},
        MatchCase{"a/+/c", "a/b/d", false}, MatchCase{"a/+/c", "a/b/x/c", false},
        MatchCase{"+/+/#", "a/b", true}, MatchCase{"+/b/#", "a/c/b", false},
        // empty levels are levels
        MatchCase{"a//b", "a//b", true}, MatchCase{"a/+/b", "a//b", true},
        MatchCase{"a/b", "a/b/", false},
        // wildcards at the first level do not reach '$' topics; named levels do
        MatchCase{"#", "$SYS/broker", false}, MatchCase{"+/broker", "$SYS/broker", false},
        MatchCase{"$SYS/#", "$SYS/broker", true}, MatchCase{"$SYS/+", "$SYS/broker", true},
        MatchCase{"a/#", "a/$x", true}));

struct ValidCase {
    const char* text;
    bool filter;  // valid as a topic filter
    bool name;    // valid as a topic name
};

class TopicValidityTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(TopicValidityTest, FilterAndName) {
    const auto& c = GetParam();
    // Both answers are checked without stopping, so one row can report a wrong filter result and a
    // wrong name result together.
    EXPECT_EQ(IsValidTopicFilter(c.text), c.filter) << '"' << c.text << '"';
    EXPECT_EQ(IsValidTopicName(c.text), c.name) << '"' << c.text << '"';
}

// A wildcard has to fill its whole level, which rules out "a+" and "a/b#", and "#" has to be the
// last level, which rules out "#/" and "a/#/b". A name may hold no wildcard at all. Empty levels
// are fine in both, but an empty text is neither.
INSTANTIATE_TEST_SUITE_P(
    Table, TopicValidityTest,
    ::testing::Values(ValidCase{"", false, false}, ValidCase{"a", true, true},
                      ValidCase{"/", true, true}, ValidCase{"a/b/", true, true},
                      ValidCase{"#", true, false}, ValidCase{"a/#", true, false},
                      ValidCase{"+", true, false}, ValidCase{"+/+/#", true, false},
                      ValidCase{"a/#/b", false, false}, ValidCase{"a#", false, false},
                      ValidCase{"a/b#", false, false}, ValidCase{"a+", false, false},
                      ValidCase{"a/+b/c", false, false}, ValidCase{"##", false, false},
                      ValidCase{"#/", false, false}));

}  // namespace
}  // namespace mqtt
