// The typed setters' checks of the link, on a fake link in each state a setter meets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "amp/link/testing/FakeLink.h"
#include "amp/livetune/LiveTuner.h"

namespace amp::livetune {
namespace {

using link_testing::FakeLink;

struct Setter {
    const char* name;
    std::function<common::Status(LiveTuner&)> call;
};

const Setter kSetters[] = {
    {"GainSet", [](LiveTuner& t) { return t.GainSet(0, {}); }},
    {"BiquadSet", [](LiveTuner& t) { return t.BiquadSet(0, 1, {}); }},
    {"BiquadsSet", [](LiveTuner& t) { return t.BiquadsSet(0, {}); }},
    {"MixerSet", [](LiveTuner& t) { return t.MixerSet(0, {}); }},
    {"LimitSet", [](LiveTuner& t) { return t.LimitSet(0, {}); }},
    {"DelaySet", [](LiveTuner& t) { return t.DelaySet(0, {}); }},
    {"FlashCmd", [](LiveTuner& t) { return t.FlashCmd("x"); }},
};

TEST(LiveTunerTest, SettersRefuseAClosedOrTakenLinkAndSendNothing) {
    struct State {
        const char* name;
        std::function<link::UpdateHold(FakeLink&)> enter;
        const char* error;
    } states[] = {
        {"closed",
         [](FakeLink& l) {
             l.SetOpen(false);
             return link::UpdateHold();
         },
         "Serial is Close"},
        {"update running", [](FakeLink& l) { return l.HoldForUpdate(); }, link::kUpdateRunningText},
        {"boot loader",
         [](FakeLink& l) {
             l.SetBootLoader(true);
             return link::UpdateHold();
         },
         link::kBootLoaderText},
    };
    for (const State& state : states) {
        for (const Setter& setter : kSetters) {
            SCOPED_TRACE(std::string(state.name) + ": " + setter.name);
            FakeLink link(FakeLink::AnswerEveryRequest(0));
            LiveTuner tuner(link);
            const link::UpdateHold hold = state.enter(link);
            const common::Status st = setter.call(tuner);
            ASSERT_FALSE(st.Ok());
            EXPECT_EQ(st.Err().Text(), state.error);
            EXPECT_TRUE(link.Device().Sent().empty());
        }
    }
}

// On a free link the cache setters store and answer at once, and a whole channel of biquads
// goes to the device in one message. A flash command goes to the command queue, which nothing
// serves here: it fails after the queue's wait.
TEST(LiveTunerTest, SettersGoOnAFreeLink) {
    for (const Setter& setter : kSetters) {
        const std::string name = setter.name;
        SCOPED_TRACE(name);
        FakeLink link(FakeLink::AnswerEveryRequest(0));
        LiveTuner tuner(link);
        tuner.LiveTune().Flash.SetWait(std::chrono::milliseconds(1));
        const common::Status st = setter.call(tuner);
        if (name == "FlashCmd") {
            ASSERT_FALSE(st.Ok());
            EXPECT_EQ(st.Err().Text(), "Send Fail");
        } else {
            EXPECT_TRUE(st.Ok()) << st.Err().Text();
        }
        EXPECT_EQ(link.Device().Sent().size(), name == "BiquadsSet" ? 1u : 0u);
    }
}

}  // namespace
}  // namespace amp::livetune
