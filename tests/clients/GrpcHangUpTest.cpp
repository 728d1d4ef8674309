// The GUI hangs up in the middle of a long call (it cancels the call, or its deadline passes)
// while the device is slow: the service ends the abandoned call by itself, the link is not left
// locked, and the same request on a new channel is answered in full.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;
using testsupport::Eventually;

enum class HangUp { Cancel, Deadline };

struct HangUpCase {
    const char* name;
    std::uint8_t command;
    const char* json;
    HangUp how;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class GrpcHangUpTest : public testsupport::ServiceFixture,
                       public ::testing::WithParamInterface<HangUpCase> {
protected:
    ampsim::SimOptions SimulatorOptions() const override {
        auto options = ServiceFixture::SimulatorOptions();
        options.ReplyDelay = 40ms;  // a slow device: every exchange takes a while
        return options;
    }

    void Configure(amp::AmpSettings& settings) const override {
        settings.defaultEqFile = Dir() / "DefaultEQ.hex";
    }

    int requestsSeen() {
        int n = 0;
        for (const auto& e : Sim().Events()) n += e.FromHost ? 1 : 0;
        return n;
    }
};

TEST_P(GrpcHangUpTest, AbandonedCallEndsAndTheNextChannelIsAnswered) {
    const HangUpCase& tc = GetParam();
    ASSERT_TRUE(Open());
    std::string bytes(1, static_cast<char>(tc.command));
    bytes += tc.json;
    const std::string reference = Read(tc.command, tc.json);
    ASSERT_FALSE(reference.empty());
    const int perCall = requestsSeen();  // the open's requests and one whole call
    ASSERT_GT(perCall, 3) << "the call must take several exchanges to be cut in the middle";

    // The GUI's channel of its own, dropped after the hang-up.
    grpc::StatusCode code = grpc::StatusCode::OK;
    {
        auto stub = NewStub();
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() +
                         (tc.how == HangUp::Deadline ? 150ms : 60s));
        const int before = requestsSeen();
        std::jthread caller([&] {
            ovra::SerialData req, res;
            req.set_data(bytes);
            code = stub->SerialRead(&ctx, req, &res).error_code();
        });
        if (tc.how == HangUp::Cancel) {
            ASSERT_TRUE(Eventually([&] { return requestsSeen() >= before + 2; }, 20s,
                                   "the call's second exchange"));
            ctx.TryCancel();
        }
    }
    EXPECT_EQ(code, tc.how == HangUp::Cancel ? grpc::StatusCode::CANCELLED
                                             : grpc::StatusCode::DEADLINE_EXCEEDED);

    // A new channel: the same request gets the whole answer, and the link says it is open.
    auto fresh = NewStub();
    ovra::SerialData req, res;
    req.set_data(bytes);
    auto ctx = Ctx();
    ASSERT_TRUE(fresh->SerialRead(ctx.get(), req, &res).ok());
    EXPECT_EQ(res.data(), reference);
    EXPECT_EQ(Read(3, ""), R"({"rc":0})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, GrpcHangUpTest,
    ::testing::Values(HangUpCase{"PresetListCancelled", 10,
                                 R"({"method":"presetAll","type":"read","body":{}})",
                                 HangUp::Cancel},
                      HangUpCase{"PresetListDeadline", 10,
                                 R"({"method":"presetAll","type":"read","body":{}})",
                                 HangUp::Deadline},
                      HangUpCase{"FullParameterReadCancelled", 1, "", HangUp::Cancel},
                      HangUpCase{"FullParameterReadDeadline", 1, "", HangUp::Deadline}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
