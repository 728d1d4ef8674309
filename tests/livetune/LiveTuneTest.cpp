/*
 * Checks what the live-tune RPCs answer and which messages the simulated amplifier receives for
 * them. Single values (stages, mixer, limiter, delay) are marked in a cache and sent by a later
 * round, so "okay" for them does not mean sent; a whole-channel write answers with the device's
 * result. The tests therefore wait on the device's record, either for a number of messages or for
 * a sentinel delay that follows everything marked before it. Holding the cache keeps rounds from
 * starting, which fixes what is pending at a given moment. The layout counts are process-wide and
 * are put back after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/livetune/LiveTuning.h"
#include "ampsim/Device.h"
#include "eq/Layout.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Lays out each value as four bytes, lowest first, the form in which single-value messages carry
// their fields: 4321 (0x10E1) becomes E1 10 00 00 and -7 becomes F9 FF FF FF.
Bytes le32s(std::initializer_list<std::int32_t> values) {
    Bytes out;
    // The value is made unsigned before the shift, so a negative number is cut into its two's
    // complement bytes without sign handling.
    for (std::int32_t v : values)
        for (int s = 0; s < 32; s += 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
    return out;
}

// Equality compares the numbers and the whole byte vector, so a message with missing or surplus
// data bytes is unequal too.
struct Msg {
    std::int32_t md, ch;
    Bytes data;
    bool operator==(const Msg&) const = default;
};

// Lets gtest print a message when a comparison fails. The bytes are cast to int because a uint8_t
// would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Msg& m) {
    os << "{md " << m.md << ", ch " << m.ch << ", data";
    for (auto b : m.data) os << ' ' << static_cast<int>(b);
    return os << '}';
}

ovra::AmpBiquad biquad(std::int32_t channel, std::int32_t ibiquad, std::int32_t freq, float gain,
                       float quality, ovra::AmpBiquad::BiquadType type) {
    ovra::AmpBiquad b;
    b.set_channel(channel);
    b.set_ibiquad(ibiquad);
    b.set_frequency(freq);
    b.set_gain(gain);
    b.set_quality(quality);
    b.set_type(type);
    return b;
}

// The service with an open link; every live-tune message that reaches the simulated amplifier
// is in its record.
class LiveTuneTest : public testsupport::ServiceFixture {
protected:
    // If the open fails, the fatal assertion leaves record_ null, but gtest then skips the test
    // body, so no test uses it. The record is fetched once and shared with the device, which goes
    // on adding to it.
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(Open());
        record_ = Device().WithState([](ampsim::DeviceState& st) { return st.LiveTune.Record; });
    }

    // The layout counts outlive the fixture, and one test switches to 12 outputs. Without the
    // reset, later tests in the same process would run on that layout.
    void TearDown() override {
        eq::DSP_OUTPUTCHANNEL_NUM_CFG = 16;
        eq::DSP_INPUTCHANNEL_NUM_CFG = 22;
        ServiceFixture::TearDown();
    }

    // Returns a copy taken now; messages that arrive later need another call.
    std::vector<Msg> received() const {
        std::vector<Msg> out;
        for (const auto& m : record_->Messages()) out.push_back({m.Md, m.Ch, m.Data});
        return out;
    }

    ::testing::AssertionResult waitForMessages(std::size_t n) const {
        // Waits for at least n messages. More may already be there, so tests that need an exact
        // count read the record after the sentinel.
        if (record_->WaitFor(n, 10s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the device received " << record_->Messages().size()
                                             << " of " << n << " live-tune messages";
    }

    // A delay change on channel 0, sent after everything marked before it (the delay list is
    // the last of a round): once it is in the record, so is everything sent before it.
    ::testing::AssertionResult sentinel() {
        // The value must differ from any delay a test sets itself, or the search would stop too
        // early.
        const Msg mark{4, 0, le32s({4321, 0})};
        ovra::AmpDelay d;
        d.set_channel(0);
        d.set_sample(4321);
        ovra::AmpStatus st;
        if (!Stub().AmpDelaySet(Ctx().get(), d, &st).ok() || st.status() != "okay")
            return ::testing::AssertionFailure() << "the sentinel delay was refused";
        // Walks the record one message at a time and waits for each. With one stage pending, n = 1
        // finds the stage and n = 2 the mark. A mark that never comes ends in the 10 s wait of the
        // first missing message, and the bound of 64 stops a device that is flooded with others.
        for (std::size_t n = 1; n <= 64; ++n) {
            if (auto r = waitForMessages(n); !r) return r;
            if (received()[n - 1] == mark) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no sentinel among the first 64 messages";
    }

    // A setter that refuses its values still completes the RPC, so "fail" arrives in the returned
    // status and does not trip the expectation.
    ovra::AmpStatus biquadSet(const ovra::AmpBiquad& b) {
        ovra::AmpStatus st;
        EXPECT_TRUE(Stub().AmpBiquadSet(Ctx().get(), b, &st).ok());
        return st;
    }

    // The length is passed apart from the items so that a test can announce a count that does not
    // match them.
    ovra::AmpStatus biquadsSet(std::int32_t channel, std::int32_t len,
                               std::vector<ovra::AmpBiquad> items) {
        ovra::AmpBiquads req;
        req.set_channel(channel);
        req.set_len(len);
        for (auto& b : items) *req.add_biquads() = std::move(b);
        ovra::AmpStatus st;
        EXPECT_TRUE(Stub().AmpBiquadsSet(Ctx().get(), req, &st).ok());
        return st;
    }

    ovra::AmpStatus flash(const std::string& cmd) {
        ovra::AmpFlash req;
        req.set_cmd(cmd);
        ovra::AmpStatus st;
        EXPECT_TRUE(Stub().AmpFlashCmd(Ctx().get(), req, &st).ok());
        return st;
    }

    std::shared_ptr<ampsim::LiveTuneRecord> record_;
};

TEST_F(LiveTuneTest, TwoBiquadSetsBeforeTheNextRoundSendOneMessageWithTheSecondValue) {
    {
        // No round starts while the cache is held: both calls land before the next one.
        auto hold = Amp().LiveTune().Cache.Hold();
        // Both calls address stage 4 of channel 1, so the second value has to replace the first in
        // the cache.
        EXPECT_EQ(biquadSet(biquad(1, 4, 500, 6.0f, 2.0f, ovra::AmpBiquad::LOWPASS2)).status(),
                  "okay");
        EXPECT_EQ(biquadSet(biquad(1, 4, 1000, -3.5f, 0.71f, ovra::AmpBiquad::HIGHPASS1)).status(),
                  "okay");
    }
    // The hold must have ended by now, hence the inner block: with rounds stopped the sentinel
    // could never be sent.
    ASSERT_TRUE(sentinel());
    const auto all = received();
    // One stage message and the sentinel. Had both values been sent, there would be three.
    ASSERT_EQ(all.size(), 2u);
    // Gain in half dB (-7), quality truncated (0), the stage index first, bypass 0.
    EXPECT_EQ(all[0], (Msg{2, 1, le32s({4, 1000, 0, -7, 4, 0})}));
}

// One typed setter over gRPC and the one message the device receives for it.
struct SetterCase {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Takes the stub as an argument because the cases are built before any fixture exists.
    std::function<ovra::AmpStatus(ovra::Greeter::Stub&)> call;
    Msg want;
};

class LiveTuneSetterTest : public LiveTuneTest, public ::testing::WithParamInterface<SetterCase> {};

// Each case gets a fixture of its own, so the first message in the record is the one its setter
// caused.
TEST_P(LiveTuneSetterTest, AnswersOkayAndSendsItsMessage) {
    const ovra::AmpStatus st = GetParam().call(Stub());
    EXPECT_EQ(st.status(), "okay") << st.error();
    EXPECT_EQ(st.error(), "");
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(received().front(), GetParam().want);
}

// Req has to match both the request and the stub method, so pairing a message with the wrong RPC
// does not compile. The context is made here since the case lambdas have no fixture to ask for
// one.
template <class Req>
ovra::AmpStatus call(ovra::Greeter::Stub& stub, const Req& req,
                     ::grpc::Status (ovra::Greeter::Stub::*rpc)(::grpc::ClientContext*, const Req&,
                                                                ovra::AmpStatus*)) {
    ovra::AmpStatus st;
    ::grpc::ClientContext ctx;
    // An RPC that hangs ends with an error after 30 s and fails the test, where it would otherwise
    // block the run.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    EXPECT_TRUE((stub.*rpc)(&ctx, req, &st).ok());
    return st;
}

INSTANTIATE_TEST_SUITE_P(
    Setters, LiveTuneSetterTest,
    ::testing::Values(SetterCase{"MixerLevelsTruncated",
                                 [](ovra::Greeter::Stub& s) {
                                     // Levels are cut toward zero: 1.9 is sent as 1 and -0.5 as 0.
                                     // Rounding down would turn the second into -1.
                                     ovra::AmpMixer m;
                                     m.set_channel(2);
                                     m.add_output(1.9f);
                                     m.add_output(-0.5f);
                                     return call(s, m, &ovra::Greeter::Stub::AmpMixerSet);
                                 },
                                 {1, 2, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}}},
                      SetterCase{"LimiterInHalfUnits",
                                 [](ovra::Greeter::Stub& s) {
                                     // Values are doubled first and cut afterwards: -3.7 gives
                                     // -7.4 and is sent as -7, while cutting first would give -6.
                                     // The others double exactly, 250 to 500.
                                     ovra::AmpLimit l;
                                     l.set_channel(3);
                                     l.set_gain(-3.7f);
                                     l.set_threshold(-6.0f);
                                     l.set_attack(10.0f);
                                     l.set_release(250.0f);
                                     return call(s, l, &ovra::Greeter::Stub::AmpLimitSet);
                                 },
                                 {8, 3, le32s({-7, -12, 20, 500})}},
                      SetterCase{"DelayWithoutBypass",
                                 [](ovra::Greeter::Stub& s) {
                                     // The request asks for a bypass, yet the second word of the
                                     // message stays 0. The first is 300, or 0x012C, lowest byte
                                     // first.
                                     ovra::AmpDelay d;
                                     d.set_channel(5);
                                     d.set_sample(300);
                                     d.set_bypass(true);
                                     return call(s, d, &ovra::Greeter::Stub::AmpDelaySet);
                                 },
                                 {4, 5, Bytes{0x2C, 0x01, 0, 0, 0, 0, 0, 0}}},
                      SetterCase{"WholeChannelBiquads",
                                 [](ovra::Greeter::Stub& s) {
                                     // The channel comes from the request: the item says channel 7
                                     // and stage 9, and the message still goes to channel 0. Its
                                     // frequency is packed into two bytes, highest first (03 E8 is
                                     // 1000), unlike the 32-bit words of the single-stage message.
                                     ovra::AmpBiquads b;
                                     b.set_channel(0);
                                     b.set_len(1);
                                     *b.add_biquads() = biquad(7, 9, 1000, -3.5f, 0.71f,
                                                               ovra::AmpBiquad::HIGHPASS1);
                                     return call(s, b, &ovra::Greeter::Stub::AmpBiquadsSet);
                                 },
                                 {12, 0, Bytes{0x01, 0x03, 0xE8, 0x11, 0xC4, 0x11}}},
                      // Outputs 12 to 15 and stage 38 exist on the 16-output layout and are sent.
                      SetterCase{"LastStageOfTheLastOfSixteenOutputs",
                                 [](ovra::Greeter::Stub& s) {
                                     // A stage of type BYPASS is sent with 1 in its type word, the
                                     // fifth, while the bypass word at the end remains 0. The gain
                                     // of 12 dB is 24 half steps.
                                     return call(s,
                                                 biquad(15, 38, 16000, 12.0f, 1.0f,
                                                        ovra::AmpBiquad::BYPASS),
                                                 &ovra::Greeter::Stub::AmpBiquadSet);
                                 },
                                 {2, 15, le32s({38, 16000, 1, 24, 1, 0})}},
                      SetterCase{"MixerOfOutputTwelve",
                                 [](ovra::Greeter::Stub& s) {
                                     // The data has one word for each output in the request, so a
                                     // single level makes four bytes where the two levels above
                                     // make eight.
                                     ovra::AmpMixer m;
                                     m.set_channel(12);
                                     m.add_output(3.0f);
                                     return call(s, m, &ovra::Greeter::Stub::AmpMixerSet);
                                 },
                                 {1, 12, le32s({3})}}),
    [](const ::testing::TestParamInfo<SetterCase>& tp) { return std::string(tp.param.name); });

// There are two kinds of out-of-range channel. Channel 16 and stage 39, each one past the last,
// are answered "okay" and silently left out, while channel 32 is refused with an error text. A
// caller cannot take "okay" as proof that the device was written.
TEST_F(LiveTuneTest, ChannelsOutsideTheLayoutAreNotSent) {
    EXPECT_EQ(biquadSet(biquad(16, 0, 100, 0, 1, ovra::AmpBiquad::BYPASS)).status(), "okay");
    EXPECT_EQ(biquadSet(biquad(0, 39, 100, 0, 1, ovra::AmpBiquad::BYPASS)).status(), "okay");
    const ovra::AmpStatus over = biquadSet(biquad(32, 0, 100, 0, 1, ovra::AmpBiquad::BYPASS));
    EXPECT_EQ(over.status(), "fail");
    EXPECT_EQ(over.error(), "the channel over the range");

    // On the 12-output layout, output 12 is no output at all.
    eq::DSP_OUTPUTCHANNEL_NUM_CFG = 12;
    eq::DSP_INPUTCHANNEL_NUM_CFG = 16;
    // The same channel is sent on the 16-output layout, as the mixer case for output 12 shows, so
    // the limit has to follow the layout in force.
    EXPECT_EQ(biquadSet(biquad(12, 0, 100, 0, 1, ovra::AmpBiquad::BYPASS)).status(), "okay");
    ASSERT_TRUE(sentinel());
    // Channel 0 exists on both layouts, so the sentinel gets through, and anything sent by the
    // calls above would stand in the record before it.
    EXPECT_EQ(received().size(), 1u) << "only the sentinel";
}

TEST_F(LiveTuneTest, AFailedWholeChannelWriteAnswersFail) {
    // A well-formed stage, so that each refusal below comes from the request around it or from the
    // device.
    const auto one = [] { return biquad(0, 0, 1000, 0, 1, ovra::AmpBiquad::BYPASS); };

    // Three stages are announced and two are given.
    ovra::AmpStatus st = biquadsSet(0, 3, {one(), one()});
    EXPECT_EQ(st.status(), "fail");
    EXPECT_EQ(st.error(), "the biquads length is error");

    // For a whole channel, channel 16 is an error the caller sees, whereas a single stage for it
    // is answered "okay".
    st = biquadsSet(16, 1, {one()});
    EXPECT_EQ(st.status(), "fail");
    EXPECT_EQ(st.error(), "Channel is over");

    // Starts from the faults now in force, so only the return code changes.
    ampsim::Faults refusing = Sim().GetFaults();
    refusing.LiveTuneRc = 5;
    Sim().SetFaults(refusing);
    st = biquadsSet(1, 1, {one()});
    EXPECT_EQ(st.status(), "fail");
    EXPECT_EQ(st.error(), "Amp refused the biquads: rc 5");
    // The two earlier requests failed before anything was sent, so the first message in the record
    // belongs to this third one.
    ASSERT_TRUE(waitForMessages(1));
    EXPECT_EQ(received().front().md, 12) << "the refused write was sent, the others were not";
}

TEST_F(LiveTuneTest, AWholeChannelWriteDropsTheChannelsOlderStageValues) {
    // Stage values of channels 2 and 5 are marked while no round may run; then the whole of
    // channel 2 is written. The older stage of channel 2 must not reach the device after the
    // whole channel (it would undo part of it); the stage of channel 5 is still sent.
    auto hold = Amp().LiveTune().Cache.Hold();
    EXPECT_EQ(biquadSet(biquad(2, 3, 500, 6.0f, 2.0f, ovra::AmpBiquad::LOWPASS2)).status(), "okay");
    EXPECT_EQ(biquadSet(biquad(5, 1, 700, 3.0f, 1.0f, ovra::AmpBiquad::EQUALIZER)).status(),
              "okay");
    ovra::AmpStatus whole;
    // The write needs a thread of its own: if it waits for the round, calling it here would block
    // the thread that holds the cache, and the hold would never end.
    std::thread writer(
        [&] { whole = biquadsSet(2, 1, {biquad(2, 0, 1000, 0, 1, ovra::AmpBiquad::BYPASS)}); });
    // A write that does not wait for the round goes out now; one that waits goes out after the
    // hold ends. Either way the order below must hold.
    (void)record_->WaitFor(1, 2s);
    // Has to come before the join, since the writer may be waiting for the hold, and before the
    // sentinel, which needs a round to be sent.
    hold.unlock();
    writer.join();
    EXPECT_EQ(whole.status(), "okay") << whole.error();
    ASSERT_TRUE(sentinel());

    // Read after the sentinel, when every stage value marked earlier has either been sent or been
    // dropped for good.
    const auto all = received();
    const auto wholeAt =
        std::find_if(all.begin(), all.end(), [](const Msg& m) { return m.md == 12 && m.ch == 2; });
    // Fatal, because the loop below starts one past this position, which would be invalid for the
    // end iterator.
    ASSERT_NE(wholeAt, all.end()) << "the whole-channel write was not sent";
    // Only what follows the whole channel matters; a stage sent before it is overwritten by it and
    // does no harm.
    for (auto it = wholeAt + 1; it != all.end(); ++it)
        EXPECT_FALSE(it->md == 2 && it->ch == 2)
            << "an older stage after the whole channel: " << *it;
    // The gain of 3 dB is 6 half steps. Its place in the order is left open, as it concerns a
    // different channel.
    EXPECT_NE(std::find(all.begin(), all.end(), Msg{2, 5, le32s({1, 700, 1, 6, 11, 0})}), all.end())
        << "the stage of another channel was dropped";
}

// The link is opened first and the device falls silent afterwards, so the failure arises in the
// write itself. The caller gets the timeout's text in place of a return code.
TEST_F(LiveTuneTest, AWholeChannelWriteToASilentDeviceAnswersFailWithTheTimeout) {
    ampsim::Faults silent = Sim().GetFaults();
    silent.Silent = true;
    Sim().SetFaults(silent);
    const ovra::AmpStatus st =
        biquadsSet(2, 1, {biquad(0, 0, 1000, 0, 1, ovra::AmpBiquad::BYPASS)});
    EXPECT_EQ(st.status(), "fail");
    EXPECT_EQ(st.error(), "NMP Timeout");
}

TEST_F(LiveTuneTest, AnUnservedFlashCommandFailsWithoutBlockingTheNext) {
    // Nothing serves the queue yet, so each call runs through the whole wait; a short one keeps
    // the test quick.
    Amp().LiveTune().Flash.SetWait(200ms);
    // The second call shows that a command nobody picked up does not stay behind and block the
    // queue.
    for (int i = 0; i < 2; ++i) {
        const ovra::AmpStatus st = flash("ver");
        EXPECT_EQ(st.status(), "fail") << "call " << i;
        EXPECT_EQ(st.error(), "Send Fail") << "call " << i;
    }
    // Once something serves the queue, the next command is handed over and answered.
    Amp().LiveTune().Flash.SetWait(10s);
    // Written by the server thread and read here only after the join, which is what makes the
    // plain string usable without a lock.
    std::string served;
    // Serving has a deadline, so the thread ends and the join returns even if no command is handed
    // over.
    std::jthread server([&] {
        (void)Amp().LiveTune().Flash.Serve(std::chrono::steady_clock::now() + 10s, {},
                                           [&](const amp::livetune::FlashCmdReq& r) {
                                               served = r.FullName + " " + r.FunPara;
                                               return amp::livetune::FlashCmdRsp{true, ""};
                                           });
    });
    const ovra::AmpStatus st = flash("ver");
    server.join();
    EXPECT_EQ(st.status(), "okay") << st.error();
    // The handler joins the two request fields with a space: the client sent "ver", and the device
    // side sees "cmd ver" with a line end added.
    EXPECT_EQ(served, "cmd ver\r\n");
}

}  // namespace
