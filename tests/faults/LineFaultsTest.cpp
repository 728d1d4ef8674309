// A bad line between the service and the amplifier: answers with broken checksums, console
// noise between frames, answers sent twice, and answers that arrive after their request timed
// out, so that they meet the next request. Every exchange must give the right answer or the
// defined failure, never the answer to another request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ampsim/Faults.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;

constexpr std::uint8_t kPreset = 10;
// A preset read that got no good answer in time.
const std::string kFailed = R"({"method":"preset","type":"readRsp","rc":1})";
// Presets with names of their own on a fresh device, so that every answer tells its request.
const std::vector<int> kPresets = {1, 2, 3, 6, 1, 2};

std::string presetRead(int preset) {
    return R"({"method":"preset","type":"read","body":{"preset":)" + std::to_string(preset) + "}}";
}

struct LineCase {
    const char* name;
    ampsim::Faults faults;
    int minRight;  // exchanges that must give the right answer; the others may fail
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineFaultsTest : public testsupport::ServiceFixture,
                       public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Open());
        // The right answers, read over a clean line.
        for (int p : kPresets) right_[p] = Read(kPreset, presetRead(p));
        for (const auto& [p, reply] : right_) {
            ASSERT_NE(reply, kFailed) << "preset " << p;
            for (const auto& [q, other] : right_) {
                if (q != p) {
                    ASSERT_NE(reply, other) << "presets " << p << " and " << q;
                }
            }
        }
    }
    // No identity checks on the line while a test runs: the exchanges under test are the only
    // traffic.
    void Configure(amp::AmpSettings& settings) const override { settings.watchdogPeriod = 10min; }
    std::map<int, std::string> right_;
};

TEST_P(LineFaultsTest, EveryExchangeIsRightOrFailsNeverWrong) {
    const LineCase& c = GetParam();
    Sim().SetFaults(c.faults);
    int right = 0;
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
        const int p = kPresets[i];
        const std::string reply = Read(kPreset, presetRead(p));
        if (reply == right_[p]) {
            ++right;
        } else {
            EXPECT_EQ(reply, kFailed) << "exchange " << i << " (preset " << p
                                      << ") gave neither its answer nor the failure";
        }
    }
    EXPECT_GE(right, c.minRight);
    std::cout << "[figures] " << c.name << ": " << right << " of " << kPresets.size()
              << " exchanges right, the others failed\n";

    // Once the line is clean again, the stale answers still in it are dropped and a read is
    // right within a few tries.
    Sim().SetFaults({});
    bool recovered = false;
    for (int i = 0; i < 5 && !recovered; ++i) recovered = Read(kPreset, presetRead(3)) == right_[3];
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(Amp().IsOpen());
}

ampsim::Faults corrupt(int n) { return {.CorruptCrc = n}; }
ampsim::Faults noise() { return {.Noise = true}; }
ampsim::Faults duplicates() { return {.DuplicateAnswers = true}; }
ampsim::Faults late(int answers, int ms) { return {.LateAnswers = answers, .LateByMs = ms}; }
ampsim::Faults noisyDuplicates() { return {.Noise = true, .DuplicateAnswers = true}; }

INSTANTIATE_TEST_SUITE_P(
    Line, LineFaultsTest,
    ::testing::Values(
        // One broken answer: the request is sent again and the second answer is taken.
        LineCase{"OneCorruptAnswer", corrupt(1), 6},
        // Every answer broken: every exchange fails, none takes a broken frame.
        LineCase{"EveryAnswerCorrupt", corrupt(-1), 0}, LineCase{"Noise", noise(), 6},
        LineCase{"DuplicateAnswers", duplicates(), 6},
        LineCase{"NoisyDuplicates", noisyDuplicates(), 6},
        // Late, but within the second try's wait.
        LineCase{"OneAnswerLateWithinRetry", late(1, 700), 6},
        // Later than both tries: that exchange fails; its answers then meet the next requests.
        LineCase{"OneAnswerLaterThanBothTries", late(1, 2000), 3},
        // Every answer late: stale answers keep meeting newer requests.
        LineCase{"EveryAnswerLate", late(-1, 700), 0}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
