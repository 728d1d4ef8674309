// The retained messages without sockets: kept, replaced, cleared, bounded in count and bytes,
// found by filter.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "RetainedStore.h"

namespace mqtt {
namespace {

using Set = RetainedStore::SetResult;

// An empty text gives an empty payload, which Set() takes as a request to clear the topic; several
// tests below rely on that.
Message Retained(const std::string& topic, const std::string& text, std::uint8_t qos = 0) {
    return Message{topic, std::make_shared<const Bytes>(text.begin(), text.end()), qos, true};
}

/// "topic=payload" per match, in the store's order.
std::vector<std::string> Found(const RetainedStore& store, const std::string& filter) {
    std::vector<std::string> out;
    // The matches keep the order in which Match() returns them, so comparing the result with a
    // vector checks the order as well as the content.
    for (const auto& m : store.Match(filter)) {
        out.push_back(m.topic + "=" + std::string(m.payload->begin(), m.payload->end()));
    }
    return out;
}

TEST(RetainedStoreTest, SetReplacesAndEmptyPayloadClears) {
    RetainedStore store(10, 1 << 20);
    EXPECT_EQ(store.Set(Retained("a/b", "1", 1)), Set::Stored);
    EXPECT_EQ(store.Set(Retained("a/b", "2", 2)), Set::Stored);
    EXPECT_EQ(store.Size(), 1U);
    const auto found = store.Match("a/b");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].qos, 2);  // the whole message was replaced, QoS included
    EXPECT_EQ(Found(store, "a/b"), (std::vector<std::string>{"a/b=2"}));

    EXPECT_EQ(store.Set(Retained("a/b", "")), Set::Cleared);
    EXPECT_EQ(store.Size(), 0U);
    EXPECT_TRUE(store.Match("#").empty());
    EXPECT_EQ(store.Set(Retained("never/set", "")), Set::Cleared);  // nothing to clear: no error
    EXPECT_EQ(store.Size(), 0U);
}

TEST(RetainedStoreTest, CountBoundRefusesNewTopicsButReplacesHeldOnes) {
    RetainedStore store(2, 1 << 20);
    ASSERT_EQ(store.Set(Retained("a", "1")), Set::Stored);
    ASSERT_EQ(store.Set(Retained("b", "1")), Set::Stored);
    // Both places are taken by "a" and "b", so a third topic is refused, while the next line still
    // replaces "a" because that leaves the count at 2.
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::TooMany);
    EXPECT_EQ(store.Set(Retained("a", "2")), Set::Stored);
    EXPECT_EQ(Found(store, "#"), (std::vector<std::string>{"a=2", "b=1"}));
    ASSERT_EQ(store.Set(Retained("b", "")), Set::Cleared);
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::Stored);  // room again
}

TEST(RetainedStoreTest, ByteBoundCountsTopicAndPayloadOfWhatIsHeld) {
    RetainedStore store(100, 10);  // "a" + 4 bytes and "b" + 4 bytes fill it
    ASSERT_EQ(store.Set(Retained("a", "1234")), Set::Stored);
    ASSERT_EQ(store.Set(Retained("b", "1234")), Set::Stored);
    EXPECT_EQ(store.HeldBytes(), 10U);
    // The store is exactly full, and "c" with one payload byte would bring it to 12 of 10 bytes.
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::TooLarge);
    // A replacement counts what it frees: smaller fits, larger does not, and the old stays.
    EXPECT_EQ(store.Set(Retained("a", "12345")), Set::TooLarge);
    // The refused "12345" would have made 10 - 5 + 6 = 11 bytes. This one makes 10 - 5 + 2 = 7,
    // which leaves room for the 2 bytes of "c" below.
    EXPECT_EQ(store.Set(Retained("a", "1")), Set::Stored);
    EXPECT_EQ(Found(store, "#"), (std::vector<std::string>{"a=1", "b=1234"}));
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::Stored);
    ASSERT_EQ(store.Set(Retained("b", "")), Set::Cleared);
    // "a=1" and "c=1" remain, at 2 bytes each.
    EXPECT_EQ(store.HeldBytes(), 4U);
}

TEST(RetainedStoreTest, NextWalksOnWhileTheStoreChanges) {
    RetainedStore store(100, 1 << 20);
    for (const char* t : {"a/1", "a/2", "a/3", "b/1"})
        ASSERT_EQ(store.Set(Retained(t, "v")), Set::Stored);
    // The place of the walk lives with the caller, not in the store. It starts unset, and the same
    // variable has to be passed to each call for the walk to go on.
    std::optional<std::string> at;
    auto m = store.Next("a/#", at);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "a/1");
    ASSERT_EQ(store.Set(Retained("a/2", "")), Set::Cleared);  // the next one goes meanwhile
    ASSERT_EQ(store.Set(Retained("a/0", "v")), Set::Stored);  // one before the place comes
    // The walk goes on after "a/1" by topic order, not by a position in a list: "a/2" is gone, and
    // "a/0" sorts before the place, so "a/3" comes next.
    m = store.Next("a/#", at);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "a/3");
    EXPECT_FALSE(store.Next("a/#", at));
    // A finished walk stays finished; asking again does not start over at "a/0".
    EXPECT_FALSE(store.Next("a/#", at));
}

struct MatchCase {
    const char* filter;
    std::vector<std::string> want;
};

// GoogleTest finds this by argument lookup and prints the filter for a failing case instead of the
// raw bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.filter; }

class RetainedMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RetainedMatch, ByFilter) {
    RetainedStore store(100, 1 << 20);
    // "/x" goes in last but is expected first for "#", so the table also checks that matches come
    // sorted by topic and not by time of arrival.
    for (const char* t : {"a", "a/b", "a/b/c", "a/c", "b/b", "$SYS/up", "/x"}) {
        ASSERT_EQ(store.Set(Retained(t, "v")), Set::Stored);
    }
    std::vector<std::string> want;
    for (const auto& t : GetParam().want) want.push_back(t + "=v");
    EXPECT_EQ(Found(store, GetParam().filter), want);
}

// The expected topics have to be listed in byte order, where '/' sorts before letters. "#" leaves
// out "$SYS/up", which only a filter naming that first level finds.
INSTANTIATE_TEST_SUITE_P(
    RetainedStore, RetainedMatch,
    ::testing::Values(MatchCase{"a/b", {"a/b"}}, MatchCase{"a/+", {"a/b", "a/c"}},
                      MatchCase{"a/#", {"a", "a/b", "a/b/c", "a/c"}},
                      MatchCase{"+/b", {"a/b", "b/b"}},
                      MatchCase{"#", {"/x", "a", "a/b", "a/b/c", "a/c", "b/b"}},
                      MatchCase{"$SYS/#", {"$SYS/up"}}, MatchCase{"+/x", {"/x"}},
                      MatchCase{"c/#", {}}));

}  // namespace
}  // namespace mqtt
