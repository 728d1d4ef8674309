// The retained messages without sockets: kept, replaced, cleared, bounded, found by filter.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "RetainedStore.h"

namespace mqtt {
namespace {

using Set = RetainedStore::SetResult;

Message Retained(const std::string& topic, const std::string& text, std::uint8_t qos = 0) {
    return Message{topic, std::make_shared<const Bytes>(text.begin(), text.end()), qos, true};
}

/// "topic=payload" per match, in the store's order.
std::vector<std::string> Found(const RetainedStore& store, const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& m : store.Match(filter)) {
        out.push_back(m.topic + "=" + std::string(m.payload->begin(), m.payload->end()));
    }
    return out;
}

TEST(RetainedStoreTest, SetReplacesAndEmptyPayloadClears) {
    RetainedStore store(10);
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

TEST(RetainedStoreTest, BoundRefusesNewTopicsButReplacesHeldOnes) {
    RetainedStore store(2);
    ASSERT_EQ(store.Set(Retained("a", "1")), Set::Stored);
    ASSERT_EQ(store.Set(Retained("b", "1")), Set::Stored);
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::NotKept);
    EXPECT_EQ(store.Set(Retained("a", "2")), Set::Stored);
    EXPECT_EQ(Found(store, "#"), (std::vector<std::string>{"a=2", "b=1"}));
    ASSERT_EQ(store.Set(Retained("b", "")), Set::Cleared);
    EXPECT_EQ(store.Set(Retained("c", "1")), Set::Stored);  // room again
}

struct MatchCase {
    const char* filter;
    std::vector<std::string> want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.filter; }

class RetainedMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RetainedMatch, ByFilter) {
    RetainedStore store(100);
    for (const char* t : {"a", "a/b", "a/b/c", "a/c", "b/b", "$SYS/up", "/x"}) {
        ASSERT_EQ(store.Set(Retained(t, "v")), Set::Stored);
    }
    std::vector<std::string> want;
    for (const auto& t : GetParam().want) want.push_back(t + "=v");
    EXPECT_EQ(Found(store, GetParam().filter), want);
}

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
