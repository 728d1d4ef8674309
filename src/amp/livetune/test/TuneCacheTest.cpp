/*
 * Checks the live-tuning cache in two ways. Most tests call RunRound directly on the test thread,
 * so what a round sends is deterministic and can be compared message by message. The fixture near
 * the end starts the real sender thread instead and waits for its messages. Both go through the
 * public setters and look at the resulting messages, with Snapshot showing the stored entries. The
 * conversion functions are tested on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "amp/livetune/TuneCache.h"

namespace amp::livetune {
namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds the expected data separately from the cache's own encoder. Some cases below spell out the
// bytes instead, which pins the byte order without relying on this helper.
Bytes le32s(std::initializer_list<std::int32_t> values) {
    Bytes out;
    for (std::int32_t v : values)
        for (int s = 0; s < 32; s += 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
    return out;
}

// Collects what a round sends.
struct Recorder {
    std::vector<LiveTuneMsg> sent;
    TuneCache::Sender fn() {
        // Captures `this`, so the recorder must stay in place while the function is in use.
        return [this](const LiveTuneMsg& m) { sent.push_back(m); };
    }
};

// The index 99 lies outside the 39 stages on purpose: a cache that took the stage from the record
// instead of the call's argument would fail the comparisons.
Biquad stage(std::int32_t freq, float gain, float quality, std::int32_t type) {
    return Biquad{.Ibiquad = 99, .Frequency = freq, .Gain = gain, .Quality = quality, .Type = type};
}

TEST(TuneCacheTest, FreshCacheHasItsChannelsAndStagesAndSendsNothing) {
    TuneCache cache(22, 16, 39);
    const Tuning_EQ eq = cache.Snapshot();
    ASSERT_EQ(eq.Biquads.size(), 16u);
    ASSERT_EQ(eq.Biquads[15].Biquads.size(), 39u);
    EXPECT_EQ(eq.Biquads[15].Biquads[38].Ibiquad, 38);
    EXPECT_EQ(eq.Mixer[3].Mixer.Input.size(), 22u);
    // A fresh mixer level is the index of its input, so the last of 22 is 21.
    EXPECT_EQ(eq.Mixer[3].Mixer.Input[21], 21);
    EXPECT_EQ(eq.Delay[7].Channel, 7);
    EXPECT_EQ(eq.MainGain.Channel, 256);
    Recorder r;
    cache.RunRound(r.fn());
    EXPECT_TRUE(r.sent.empty());
}

// Each setter's units and the message it turns into.
struct SetCase {
    const char* name;
    std::function<common::Status(TuneCache&)> set;
    LiveTuneMsg want;
};

class TuneCacheMessageTest : public ::testing::TestWithParam<SetCase> {};

// The second round shows that collecting an entry clears its mark: with no new set in between it
// sends nothing.
TEST_P(TuneCacheMessageTest, SendsTheLatestValueInItsUnits) {
    TuneCache cache(22, 16, 39);
    ASSERT_TRUE(GetParam().set(cache).Ok());
    Recorder r;
    cache.RunRound(r.fn());
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], GetParam().want);
    r.sent.clear();
    cache.RunRound(r.fn());
    EXPECT_TRUE(r.sent.empty()) << "a collected entry is sent once";
}

// In the first case gain -3.5 becomes -7 and quality 0.71 becomes 0; in the second, gain 12
// becomes 24 and quality 2.9 becomes 2. Channel 15 and stage 38 are the last valid ones for 16
// outputs of 39 stages.
INSTANTIATE_TEST_SUITE_P(
    Units, TuneCacheMessageTest,
    ::testing::Values(
        // Gain in half dB, quality truncated, bypass 0, the stage index from the call.
        SetCase{"BiquadHalfDbGainTruncatedQuality",
                [](TuneCache& c) { return c.BiquadSet(3, 5, stage(1000, -3.5f, 0.71f, 4)); },
                {2, 3, le32s({5, 1000, 0, -7, 4, 0})}},
        SetCase{"BiquadLastStageOfSixteenOutputs",
                [](TuneCache& c) { return c.BiquadSet(15, 38, stage(20000, 12.0f, 2.9f, 1)); },
                {2, 15, le32s({38, 20000, 2, 24, 1, 0})}},
        SetCase{"MixerLevelsTruncatedTowardZero",
                [](TuneCache& c) {
                    // 1.9 becomes 1 and -0.5 becomes 0. Two levels make eight bytes, although the
                    // cache has 22 inputs.
                    return c.MixerSet(2, {1.9f, -0.5f});
                },
                {1, 2, Bytes{1, 0, 0, 0, 0, 0, 0, 0}}},
        SetCase{"MixerListReplacedWhole",
                [](TuneCache& c) {
                    // Three levels give three words: nothing of the 22 fresh levels remains behind
                    // them.
                    return c.MixerSet(0, {0.9f, -1.5f, 2.0f});
                },
                {1, 0, le32s({0, -1, 2})}},
        SetCase{"LimiterDoubledAndTruncated",
                [](TuneCache& c) { return c.LimiterSet(4, -3.7f, -10.25f, 5.5f, 100.0f); },
                {8, 4, le32s({-7, -20, 11, 200})}},
        SetCase{"DelayIgnoresBypass",
                [](TuneCache& c) { return c.DelaySet(1, true, 300); },
                {4, 1, Bytes{0x2C, 0x01, 0, 0, 0, 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<SetCase>& tp) { return std::string(tp.param.name); });

// Both sets hit the same stage before a round, so the second overwrites the first: 200 Hz, quality
// 2 and gain 2 x 2 = 4 go out.
TEST(TuneCacheTest, OnlyTheLatestValueOfAnEntryIsSent) {
    TuneCache cache(22, 16, 39);
    ASSERT_TRUE(cache.BiquadSet(0, 7, stage(100, 1.0f, 1.0f, 3)).Ok());
    ASSERT_TRUE(cache.BiquadSet(0, 7, stage(200, 2.0f, 2.0f, 3)).Ok());
    Recorder r;
    cache.RunRound(r.fn());
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], (LiveTuneMsg{2, 0, le32s({7, 200, 2, 4, 3, 0})}));
}

// The entries are set in roughly the reverse of the expected order, so the result has to come from
// the round itself and not from the order of the calls.
TEST(TuneCacheTest, ARoundSendsListByListInChannelAndStageOrder) {
    TuneCache cache(22, 16, 39);
    ASSERT_TRUE(cache.DelaySet(1, false, 10).Ok());
    ASSERT_TRUE(cache.LimiterSet(0, 1, 1, 1, 1).Ok());
    ASSERT_TRUE(cache.MixerSet(3, {1}).Ok());
    ASSERT_TRUE(cache.BiquadSet(2, 5, stage(1, 0, 0, 0)).Ok());
    ASSERT_TRUE(cache.BiquadSet(0, 7, stage(1, 0, 0, 0)).Ok());
    ASSERT_TRUE(cache.BiquadSet(0, 2, stage(1, 0, 0, 0)).Ok());
    Recorder r;
    cache.RunRound(r.fn());
    std::vector<std::pair<std::int32_t, std::int32_t>> order;
    for (const auto& m : r.sent) order.emplace_back(m.Md, m.Ch);
    const std::vector<std::pair<std::int32_t, std::int32_t>> want{{2, 0}, {2, 0}, {2, 2},
                                                                  {1, 3}, {8, 0}, {4, 1}};
    EXPECT_EQ(order, want);
    // The first data byte is the low byte of the stage index. Stage 7 was set before stage 2, yet
    // follows it.
    EXPECT_EQ(r.sent[0].Data[0], 2) << "stage 2 before stage 7";
}

// Probes just outside both ends of the ranges: channels -1 and 16 around 0 to 15, stages -1 and 39
// around 0 to 38.
TEST(TuneCacheTest, OutOfRangeChannelsAndStagesChangeNothing) {
    TuneCache cache(22, 16, 39);
    struct Case {
        std::function<common::Status()> set;
        const char* err;
    };
    const std::vector<Case> cases{
        {[&] { return cache.BiquadSet(16, 0, stage(1, 0, 0, 0)); }, "Channel is over"},
        {[&] { return cache.BiquadSet(-1, 0, stage(1, 0, 0, 0)); }, "Channel is over"},
        {[&] { return cache.BiquadSet(0, 39, stage(1, 0, 0, 0)); }, "ibiquad is over"},
        {[&] { return cache.BiquadSet(0, -1, stage(1, 0, 0, 0)); }, "ibiquad is over"},
        {[&] { return cache.MixerSet(16, {1}); }, "Channel is over"},
        {[&] { return cache.LimiterSet(-1, 1, 1, 1, 1); }, "Channel is over"},
        {[&] { return cache.DelaySet(1000, false, 1); }, "Channel is over"},
    };
    for (const auto& c : cases) {
        auto st = c.set();
        ASSERT_FALSE(st.Ok());
        EXPECT_EQ(st.Err().Text(), c.err);
    }
    // An empty round shows that the refused calls left no mark behind.
    Recorder r;
    cache.RunRound(r.fn());
    EXPECT_TRUE(r.sent.empty());
}

// Moves from 16 outputs to 12 and back. The layout source is asked again by each setter and by
// Dimensions, so a change takes effect at the next such call.
TEST(TuneCacheTest, FollowsTheLayoutWhenItChanges) {
    std::atomic<std::int32_t> outputs{16};
    TuneCache cache(22, 16, 39, [&] {
        return TuneCache::Dims{outputs.load() == 16 ? 22 : 16, outputs.load()};
    });
    // Leaves a mark on channel 15, which the smaller layout below cuts off.
    EXPECT_TRUE(cache.DelaySet(15, false, 1).Ok());
    outputs = 12;
    EXPECT_FALSE(cache.DelaySet(12, false, 1).Ok()) << "12 outputs now";
    EXPECT_EQ(cache.Dimensions().Output, 12);
    EXPECT_EQ(cache.Dimensions().Input, 16);
    outputs = 16;
    // Growing back to 16 builds channels 12 to 15 anew, so channel 14 is valid again while the old
    // mark on 15 is gone.
    EXPECT_TRUE(cache.BiquadSet(14, 38, stage(1, 0, 0, 0)).Ok());
    Recorder r;
    cache.RunRound(r.fn());
    ASSERT_EQ(r.sent.size(), 1u) << "the mark on channel 15 went with the 12-output layout";
    EXPECT_EQ(r.sent[0].Ch, 14);
}

// 1e20 lies far beyond 2^31 in both directions. The last check shows truncation toward zero, where
// rounding down would give -3.
TEST(TuneCacheTest, TruncationSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(TruncToInt32(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(TruncToInt32(1e20f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(TruncToInt32(-1e20f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(TruncToInt32(-2.9f), -2);
}

struct Biquad2BytesCase {
    std::int32_t freq, type;
    float quality, gain;
    std::array<std::uint8_t, 5> want;
};

// 70000 is 0x11170, so its low 16 bits give 11 70. Quality 1.0 is code 100, stored as 100 >> 2 =
// 0x19 with low bits 0, and type 0x7F is cut to 0x3F. Quality 10.24 reaches the limit 0x3FF,
// giving FF and 0xC0 | 1, while -1 is held at 0. A gain of 0 dB is code 24.
TEST(Biquad2BytesTest, PacksFrequencyQualityTypeAndGainCode) {
    const std::vector<Biquad2BytesCase> cases{
        {1000, 4, 0.71f, -3.5f, {0x03, 0xE8, 0x11, 0xC4, 0x11}},
        {1000, 4, 0.71f, 20.0f, {0x03, 0xE8, 0x11, 0xC4, 48}},    // clamped to +12
        {1000, 4, 0.71f, -20.0f, {0x03, 0xE8, 0x11, 0xC4, 0}},    // clamped to -12
        {70000, 0x7F, 1.0f, 0.0f, {0x11, 0x70, 0x19, 0x3F, 24}},  // low 16 bits, 6-bit type
        {20, 1, 10.24f, 0.0f, {0x00, 0x14, 0xFF, 0xC1, 24}},      // quality code saturates
        {20, 1, -1.0f, 0.0f, {0x00, 0x14, 0x00, 0x01, 24}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Biquad2Bytes(c.freq, c.type, c.quality, c.gain), c.want)
            << c.freq << " " << c.quality << " " << c.gain;
}

// The sender thread, with a sender that records and wakes the test.
class TuneCacheSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback runs on the sender thread, hence the lock around `sent_`.
        cache_.Start([this](const LiveTuneMsg& m) {
            std::lock_guard lk(mu_);
            sent_.push_back(m);
            cv_.notify_all();
        });
    }

    ::testing::AssertionResult waitFor(std::size_t n) {
        std::unique_lock lk(mu_);
        // The predicate also covers messages that arrived before the wait began. The 10 s bound
        // matters only when a test fails.
        if (cv_.wait_for(lk, 10s, [&] { return sent_.size() >= n; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "only " << sent_.size() << " of " << n << " sent";
    }

    // Returns a copy, so a test can inspect it while the sender goes on recording.
    std::vector<LiveTuneMsg> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<LiveTuneMsg> sent_;  // guarded by mu_
    // Declared last so that it is destroyed first: its destructor joins the sender while the
    // mutex, condition variable and list used by the callback still exist.
    TuneCache cache_{22, 16, 39};
};

// No round is run by hand here, so the message can only come from the sender thread that the
// setter woke.
TEST_F(TuneCacheSenderTest, AMarkWakesTheSender) {
    ASSERT_TRUE(cache_.DelaySet(3, false, 48).Ok());
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(sent()[0], (LiveTuneMsg{4, 3, le32s({48, 0})}));
}

TEST_F(TuneCacheSenderTest, TwoSetsBeforeTheNextRoundSendOneMessage) {
    {
        // Keeps the round from starting while the setters, which need only the cache's own mutex,
        // go through. Even if the first set has already woken the sender, it waits here and later
        // collects the second value.
        auto hold = cache_.Hold();
        ASSERT_TRUE(cache_.BiquadSet(1, 4, stage(500, 1.0f, 1.0f, 2)).Ok());
        ASSERT_TRUE(cache_.BiquadSet(1, 4, stage(600, 2.0f, 1.0f, 2)).Ok());
    }
    ASSERT_TRUE(waitFor(1));
    // A later entry shows that nothing else was sent before it.
    ASSERT_TRUE(cache_.DelaySet(0, false, 1).Ok());
    ASSERT_TRUE(waitFor(2));
    const auto all = sent();
    // Exactly two messages: a separate one for the 500 Hz value would have made three.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (LiveTuneMsg{2, 1, le32s({4, 600, 1, 4, 2, 0})}));
    EXPECT_EQ(all[1].Md, 4);
}

// The first Stop ends a sender that has had nothing to send, and the second finds no thread to
// join. Setters still work afterwards, and the mark stays at 1 because no round collects it.
TEST(TuneCacheLifecycleTest, StopJoinsAnIdleSenderAndIsRepeatable) {
    TuneCache cache(22, 16, 39);
    cache.Start([](const LiveTuneMsg&) {});
    cache.Stop();
    cache.Stop();
    ASSERT_TRUE(cache.DelaySet(0, false, 1).Ok());  // stored, nobody sends it
    EXPECT_EQ(cache.Snapshot().Delay[0].Update, 1);
}

}  // namespace
}  // namespace amp::livetune
