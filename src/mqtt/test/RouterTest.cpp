// The router without sockets: which sessions a topic name reaches, at which QoS, as
// subscriptions come and go.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Router.h"
#include "Session.h"
#include "mqtt/Topic.h"
#include "platform/ThreadStack.h"

namespace mqtt {
namespace {

struct Sub {
    int session;  // index into the fixture's sessions
    std::string filter;
    std::uint8_t qos;
};

// One row of the table: the subscriptions made, the topic routed, and the sessions that must be
// reached. An empty `want` means that nobody is.
struct RouteCase {
    const char* name;
    std::vector<Sub> subs;
    std::string topic;
    std::map<int, std::uint8_t> want;  // session index -> delivery QoS
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// This does not derive from ::testing::Test itself, because RouterTable already gets that base
// through TestWithParam. A second copy would make the base ambiguous; RouterTest adds it on its
// own.
class RouterFixture {
protected:
    // Routes one topic and turns the matches into session index -> QoS, so that a test can compare
    // the whole outcome at once. A map would hide a session matched twice, so a failed emplace is
    // reported as a test failure.
    std::map<int, std::uint8_t> route(const std::string& topic) {
        std::vector<Router::Match> matches;
        router_.Route(topic, matches);
        std::map<int, std::uint8_t> got;
        for (const auto& m : matches) {
            const int index = indexOf(m.session);
            EXPECT_TRUE(got.emplace(index, m.qos).second)
                << "session " << index << " reached twice by " << topic;
        }
        return got;
    }

    // Sessions are recognised by address, which is also how the router is given them. For that
    // reason sessions_ must not grow or be reordered once a test has subscribed.
    int indexOf(const Session* s) const {
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            if (&sessions_[i] == s) return static_cast<int>(i);
        }
        // The failure does not stop the test, so -1 is returned as an index that no expected map
        // holds.
        ADD_FAILURE() << "a session the router was never given";
        return -1;
    }

    // Declared before router_, so the sessions outlive the router that was given pointers to them.
    std::vector<Session> sessions_{Session("a", true), Session("b", true), Session("c", false)};
    Router router_;
};

class RouterTable : public RouterFixture, public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, DeliversToMatchingSessionsOnce) {
    for (const auto& s : GetParam().subs) {
        router_.Subscribe(&sessions_[static_cast<std::size_t>(s.session)], s.filter, s.qos);
    }
    EXPECT_EQ(route(GetParam().topic), GetParam().want);
}

// Where filters overlap, the QoS is the highest among those that match, not among all the session
// holds. In OverlapOnceAtHighestQos the matches carry 0, 2, 1 and 0, which gives 2. In
// SeveralSessions, session 2 holds "+/c" at QoS 2, but that does not match "a/b", so it gets the 1
// of "a/+".
const RouteCase kRouteCases[] = {
    {"Exact", {{0, "sport/tennis", 1}}, "sport/tennis", {{0, 1}}},
    {"ExactOtherTopic", {{0, "sport/tennis", 1}}, "sport/golf", {}},
    {"FilterShorterThanTopic", {{0, "sport", 0}}, "sport/tennis", {}},
    {"FilterLongerThanTopic", {{0, "sport/tennis", 0}}, "sport", {}},
    {"CaseMatters", {{0, "Sport", 0}}, "sport", {}},
    {"PlusOneLevel", {{0, "sport/+", 0}}, "sport/tennis", {{0, 0}}},
    {"PlusNotTwoLevels", {{0, "sport/+", 0}}, "sport/tennis/player1", {}},
    {"PlusNotTheParent", {{0, "sport/+", 0}}, "sport", {}},
    {"PlusEmptyLastLevel", {{0, "sport/+", 0}}, "sport/", {{0, 0}}},
    {"PlusInTheMiddle", {{0, "sport/+/player1", 2}}, "sport/tennis/player1", {{0, 2}}},
    {"PlusPlusLeadingSlash", {{0, "+/+", 0}}, "/finance", {{0, 0}}},
    {"PlusAloneNotLeadingSlash", {{0, "+", 0}}, "/finance", {}},
    {"PlusEmptyMiddleLevel", {{0, "a/+/b", 1}}, "a//b", {{0, 1}}},
    {"EmptyLevelsExact", {{0, "a//b", 1}}, "a//b", {{0, 1}}},
    {"HashEverything", {{0, "#", 1}}, "a/b/c", {{0, 1}}},
    {"HashTheParent", {{0, "sport/#", 0}}, "sport", {{0, 0}}},
    {"HashBelow", {{0, "sport/#", 0}}, "sport/tennis/player1", {{0, 0}}},
    {"HashEmptyLastLevel", {{0, "sport/#", 0}}, "sport/", {{0, 0}}},
    {"HashOtherBranch", {{0, "sport/#", 0}}, "sports", {}},
    {"PlusThenHash", {{0, "+/tennis/#", 1}}, "sport/tennis", {{0, 1}}},
    {"DollarNotByHash", {{0, "#", 0}}, "$SYS/broker/load", {}},
    {"DollarNotByLeadingPlus", {{0, "+/broker/load", 0}}, "$SYS/broker/load", {}},
    {"DollarByItsOwnFilter",
     {{0, "$SYS/#", 0}, {1, "$SYS/+/load", 1}},
     "$SYS/broker/load",
     {{0, 0}, {1, 1}}},
    {"DollarLevelBelowTheFirst", {{0, "a/+", 0}, {1, "a/#", 1}}, "a/$b", {{0, 0}, {1, 1}}},
    {"OverlapOnceAtHighestQos",
     {{0, "a/b", 0}, {0, "a/+", 2}, {0, "#", 1}, {0, "a/#", 0}},
     "a/b",
     {{0, 2}}},
    {"OverlapOnlyMatchingCount", {{0, "a/b", 0}, {0, "a/c", 2}}, "a/b", {{0, 0}}},
    {"SeveralSessions",
     {{0, "a/#", 1}, {1, "a/b", 0}, {2, "+/c", 2}, {2, "a/+", 1}},
     "a/b",
     {{0, 1}, {1, 0}, {2, 1}}},
};

// The generator makes the row's name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Router, RouterTable, ::testing::ValuesIn(kRouteCases),
                         [](const auto& p) { return std::string(p.param.name); });

class RouterTest : public RouterFixture, public ::testing::Test {};

// Every filter against every topic name, one subscription at a time: the tree agrees with the
// single-filter matcher that the retained store uses.
TEST_F(RouterTest, AgreesWithTopicMatches) {
    const std::vector<std::string> filters = {
        "#",     "+",       "+/+",   "/+",    "+/",     "a",      "a/b", "a/+",     "a/#",
        "a/+/c", "+/b/#",   "a//c",  "a/+/+", "$SYS/#", "$SYS/+", "+/#", "/",       "//",
        "a/b/c", "a/b/c/#", "+/+/+", "$x",    "a/$x",   "b/#",    "+/b", "a/b/+/#",
    };
    const std::vector<std::string> topics = {
        "a",   "a/b", "a/b/c", "a/b/c/d", "a//c", "/a",  "a/",   "/",     "//",  "b",
        "b/b", "$x",  "$SYS",  "$SYS/a",  "a/$x", "x/b", "a/b/", "$SYS/", "a/c", "b/a/b",
    };
    for (const auto& f : filters) {
        // Checked first, so that a malformed filter in the list stops the test instead of being
        // compared by two matchers that need not agree on it.
        ASSERT_TRUE(IsValidTopicFilter(f)) << f;
        router_.Subscribe(&sessions_[0], f, 1);
        for (const auto& t : topics) {
            const bool want = TopicMatches(f, t);
            // Only one subscription exists at this point, so the result holds either one session
            // or none.
            EXPECT_EQ(route(t).size(), want ? 1U : 0U) << "filter " << f << ", topic " << t;
        }
        router_.Unsubscribe(&sessions_[0], f);
        // The next filter must start from an empty router, otherwise a leftover subscription would
        // blur every later comparison; hence the assertion that ends the test.
        ASSERT_EQ(router_.Count(), 0U);
    }
}

TEST_F(RouterTest, SubscribingAgainReplacesTheQos) {
    router_.Subscribe(&sessions_[0], "a/+", 2);
    // The later QoS wins even though it is lower. Taking the highest applies across different
    // filters, not to the same filter subscribed twice.
    router_.Subscribe(&sessions_[0], "a/+", 0);
    EXPECT_EQ(router_.Count(), 1U);
    EXPECT_EQ(route("a/b"), (std::map<int, std::uint8_t>{{0, 0}}));
}

TEST_F(RouterTest, UnsubscribeRemovesOnlyThatFilterOfThatSession) {
    router_.Subscribe(&sessions_[0], "a/b", 1);
    router_.Subscribe(&sessions_[0], "a/#", 0);
    router_.Subscribe(&sessions_[1], "a/b", 2);
    ASSERT_EQ(router_.Count(), 3U);

    router_.Unsubscribe(&sessions_[0], "a/b");
    EXPECT_EQ(router_.Count(), 2U);
    EXPECT_EQ(route("a/b"), (std::map<int, std::uint8_t>{{0, 0}, {1, 2}}));

    // "a/+" would match "a/b", but unsubscribing goes by the filter's own text, not by what it
    // matches. The line after it names a filter that session 0 holds and session 2 does not.
    router_.Unsubscribe(&sessions_[0], "a/+");  // never subscribed: nothing changes
    router_.Unsubscribe(&sessions_[2], "a/#");
    EXPECT_EQ(router_.Count(), 2U);
    EXPECT_EQ(route("a/b"), (std::map<int, std::uint8_t>{{0, 0}, {1, 2}}));

    router_.Unsubscribe(&sessions_[0], "a/#");
    router_.Unsubscribe(&sessions_[1], "a/b");
    EXPECT_EQ(router_.Count(), 0U);
    EXPECT_TRUE(route("a/b").empty());

    // A branch pruned above can grow again.
    router_.Subscribe(&sessions_[2], "a/b", 1);
    EXPECT_EQ(route("a/b"), (std::map<int, std::uint8_t>{{2, 1}}));
}

TEST_F(RouterTest, RemoveAllForgetsADiscardedSession) {
    router_.Subscribe(&sessions_[0], "a/b", 1);
    router_.Subscribe(&sessions_[0], "#", 0);
    router_.Subscribe(&sessions_[0], "+/b", 2);
    router_.Subscribe(&sessions_[1], "a/b", 0);
    // Removes an exact filter, a "#" and a leading "+" in one call. Session 1 shares the "a/b"
    // filter and must keep its subscription.
    router_.RemoveAll(&sessions_[0]);
    EXPECT_EQ(router_.Count(), 1U);
    EXPECT_EQ(route("a/b"), (std::map<int, std::uint8_t>{{1, 0}}));
    // Only the removed "#" could have reached this topic.
    EXPECT_TRUE(route("x").empty());
}

// The longest topic name and filters a packet carries (65 535 bytes), each level empty, routed
// and taken down on a thread with a small stack: a walk that recursed once per level would
// overflow it.
TEST_F(RouterTest, DeepestTopicsOnASmallStack) {
    constexpr std::size_t kSmallStack = 256 * 1024;  // an eighth of a usual Windows thread's
    const std::string topic(65535, '/');             // 65 536 levels
    const std::string shorter(65534, '/');
    ASSERT_TRUE(IsValidTopicFilter(topic));
    // Filled on the small stack and checked after it has finished. The router itself is local to
    // the lambda, so its destruction is tried on the small stack too.
    std::map<std::string, std::map<int, std::uint8_t>> got;
    const bool ran = platform::RunOnStack(kSmallStack, [&] {
        Router router;
        router.Subscribe(&sessions_[0], topic, 1);
        // The filter has 65 533 empty levels and then "#", so it covers all three names routed
        // below.
        router.Subscribe(&sessions_[1], std::string(65533, '/') + "#", 2);  // 65 533 levels up
        router.Subscribe(&sessions_[2], shorter + "x", 0);
        for (const auto& name : {topic, shorter, shorter + "x"}) {
            std::vector<Router::Match> matches;
            router.Route(name, matches);
            for (const auto& m : matches) got[name][indexOf(m.session)] = m.qos;
        }
        // The filter of session 2 runs through the same leading empty levels, so the removal works
        // on a path that is partly shared.
        router.Unsubscribe(&sessions_[0], topic);  // prunes its whole branch
        std::vector<Router::Match> matches;
        router.Route(topic, matches);
        // Anything but exactly one match is stored under -1 and fails the comparison below. The 0
        // is only a filler here, not a QoS.
        got["after unsubscribe"][matches.size() == 1 ? indexOf(matches[0].session) : -1] = 0;
    });  // the router and its deep branches go here
    ASSERT_TRUE(ran);
    EXPECT_EQ(got[topic], (std::map<int, std::uint8_t>{{0, 1}, {1, 2}}));
    // Session 0 is missing because its filter has one level more than this name: 65 536 against 65
    // 535.
    EXPECT_EQ(got[shorter], (std::map<int, std::uint8_t>{{1, 2}}));
    EXPECT_EQ(got[shorter + "x"], (std::map<int, std::uint8_t>{{1, 2}, {2, 0}}));
    EXPECT_EQ(got["after unsubscribe"], (std::map<int, std::uint8_t>{{1, 0}}));
}

}  // namespace
}  // namespace mqtt
