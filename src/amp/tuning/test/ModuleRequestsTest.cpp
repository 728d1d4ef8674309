// The module requests' checks that come before any device traffic: which request reaches
// which error, for each of the three modules.
#include <gtest/gtest.h>

#include <string>

#include "amp/link/testing/FakeLink.h"
#include "amp/tuning/ModuleRequests.h"
#include "amp/tuning/TuneTransfer.h"

namespace amp::tuning {
namespace {

using Manage = common::Result<std::string> (ModuleRequests::*)(const std::string&);

// One row of the table: the entry point to call, the raw request text and the exact error text it
// must give. The name ends up in the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct Case {
    const char* name;
    Manage manage;
    const char* request;
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Error texts are compared whole, so their uneven spelling matters: the mixer's "invalid json" has
// a space where the other two modules' envelope error has none. The last row carries 2 filled and
// 16 empty elements, 18 in all, one past the limit of 17.
const Case kCases[] = {
    {"EqNotJson", &ModuleRequests::SrvEQManage, "{", "invalidjson"},
    {"GainNotJson", &ModuleRequests::SrvGainManage, "[1,", "invalidjson"},
    {"MixerNotJson", &ModuleRequests::SrvMixerManage, "{", "invalid json"},
    {"EqWrongModule", &ModuleRequests::SrvEQManage,
     R"({"module":"gain","method":"set","type":"write","body":{}})", "invalide module"},
    {"MixerWrongModule", &ModuleRequests::SrvMixerManage,
     R"({"module":"mixer","method":"set","type":"write","body":{}})", "invalide module"},
    {"GainNoMethod", &ModuleRequests::SrvGainManage,
     R"({"module":"gain","type":"write","body":{}})", "method or type error"},
    {"GainEmptyType", &ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"set","type":"","body":{}})", "method or type error"},
    {"GainCapitalSet", &ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"Set","type":"write","body":{}})", "error"},
    {"MixerCrossedPair", &ModuleRequests::SrvMixerManage,
     R"({"module":"mixer2","method":"set","type":"read","body":{}})", "error"},
    {"GainBodyNotJson", &ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"set","type":"write","body":"{chan"})", "invalid json"},
    {"MixerNoBody", &ModuleRequests::SrvMixerManage,
     R"({"module":"mixer2","method":"set","type":"write"})", "invalid json"},
    {"EqReadNoBody", &ModuleRequests::SrvEQManage,
     R"({"module":"eq","method":"get","type":"read"})", "invalid json"},
    {"EqArrayLongerThanTheLayout", &ModuleRequests::SrvEQManage,
     R"({"module":"eq","method":"set","type":"write","body":{"Gain":[{"channel":0},{"channel":1},)"
     R"({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}})",
     R"("Gain" holds more than 17 elements, more than the layout has room for)"},
};

// Each member is built from the one above it, so the declaration order must stay. GoogleTest makes
// a new fixture for each row, so nothing sent by one row can show in another.
class ModuleRequestsTest : public ::testing::TestWithParam<Case> {
protected:
    link_testing::FakeLink link_{link_testing::FakeLink::AnswerEveryRequest(0)};
    TuneTransfer transfer_{link_};
    ModuleRequests modules_{transfer_};
};

TEST_P(ModuleRequestsTest, RefusesBeforeTouchingTheDevice) {
    const Case& c = GetParam();
    auto reply = (modules_.*c.manage)(c.request);
    // Stops the row here, because the next line reads an error that a successful reply does not
    // have.
    ASSERT_FALSE(reply.Ok()) << *reply;
    EXPECT_EQ(reply.Err().Text(), c.error);
    // Nothing was encoded and sent, so no write was counted either way.
    EXPECT_EQ(transfer_.TuneWriteCounts(), WriteTaskCounts{});
    // Checks the link itself too, since the write counts alone say nothing about a read such as
    // EqReadNoBody.
    EXPECT_TRUE(link_.Device().Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleRequestsTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace amp::tuning
