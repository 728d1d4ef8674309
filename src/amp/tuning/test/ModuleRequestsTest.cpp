// The module requests' checks that come before any device traffic: which request reaches
// which error, for each of the three modules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/AmpSettings.h"
#include "amp/tuning/ModuleRequests.h"

namespace amp {
namespace {
namespace fs = std::filesystem;

using Manage = common::Result<std::string> (tuning::ModuleRequests::*)(const std::string&);

struct Case {
    const char* name;
    Manage manage;
    const char* request;
    const char* error;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"EqNotJson", &tuning::ModuleRequests::SrvEQManage, "{", "invalidjson"},
    {"GainNotJson", &tuning::ModuleRequests::SrvGainManage, "[1,", "invalidjson"},
    {"MixerNotJson", &tuning::ModuleRequests::SrvMixerManage, "{", "invalid json"},
    {"EqWrongModule", &tuning::ModuleRequests::SrvEQManage,
     R"({"module":"gain","method":"set","type":"write","body":{}})", "invalide module"},
    {"MixerWrongModule", &tuning::ModuleRequests::SrvMixerManage,
     R"({"module":"mixer","method":"set","type":"write","body":{}})", "invalide module"},
    {"GainNoMethod", &tuning::ModuleRequests::SrvGainManage,
     R"({"module":"gain","type":"write","body":{}})", "method or type error"},
    {"GainEmptyType", &tuning::ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"set","type":"","body":{}})", "method or type error"},
    {"GainCapitalSet", &tuning::ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"Set","type":"write","body":{}})", "error"},
    {"MixerCrossedPair", &tuning::ModuleRequests::SrvMixerManage,
     R"({"module":"mixer2","method":"set","type":"read","body":{}})", "error"},
    {"GainBodyNotJson", &tuning::ModuleRequests::SrvGainManage,
     R"({"module":"gain","method":"set","type":"write","body":"{chan"})", "invalid json"},
    {"MixerNoBody", &tuning::ModuleRequests::SrvMixerManage,
     R"({"module":"mixer2","method":"set","type":"write"})", "invalid json"},
    {"EqReadNoBody", &tuning::ModuleRequests::SrvEQManage,
     R"({"module":"eq","method":"get","type":"read"})", "invalid json"},
    {"EqArrayLongerThanTheLayout", &tuning::ModuleRequests::SrvEQManage,
     R"({"module":"eq","method":"set","type":"write","body":{"Gain":[{"channel":0},{"channel":1},)"
     R"({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}})",
     R"("Gain" holds more than 17 elements, more than the layout has room for)"},
};

class ModuleRequestsTest : public ::testing::TestWithParam<Case> {
protected:
    ModuleRequestsTest()
        : dir_(fs::temp_directory_path() / ("module-requests-test-" + std::to_string(::getpid()))),
          amp_(settings()) {}
    ~ModuleRequestsTest() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    AmpSettings settings() {
        AmpSettings s;
        s.logFile = dir_ / "swdl.log";
        s.console = &console_;
        s.dltListen.port = 0;
        return s;
    }

    fs::path dir_;
    std::ostringstream console_;
    AmpInterfaceTemplate amp_;
};

TEST_P(ModuleRequestsTest, RefusesBeforeTouchingTheDevice) {
    const Case& c = GetParam();
    auto reply = (amp_.Modules().*c.manage)(c.request);
    ASSERT_FALSE(reply.Ok()) << *reply;
    EXPECT_EQ(reply.Err().Text(), c.error);
    // Nothing was encoded and sent, so no write was counted either way.
    EXPECT_EQ(amp_.TuneWriteCounts(), WriteTaskCounts{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleRequestsTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace amp
