// The live-tuning cache: entries, their units, and the sender that forwards marked entries.
#include "amp/livetune/TuneCache.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/Console.h"
#include "platform/ThreadName.h"

namespace amp::livetune {
namespace {

// Works on the unsigned bit pattern, so a negative value goes out as its two's complement, low
// byte first: -7 becomes F9 FF FF FF and 300 becomes 2C 01 00 00.
void putLe32(std::vector<std::uint8_t>& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(u >> shift));
}

// The order of the list is the field order of the message, so reordering the arguments in a caller
// changes the message layout.
std::vector<std::uint8_t> le32s(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> out;
    out.reserve(values.size() * 4);
    for (std::int32_t v : values) putLe32(out, v);
    return out;
}

// Until a level is set, it equals its input's index. `inputs` must not be negative, since the
// conversion to size_t would ask for a huge list; the callers clamp it to 0 first.
Tuning_Mixer_U freshMixer(std::int32_t channel, std::int32_t inputs) {
    Tuning_Mixer_U m;
    m.Channel = channel;
    m.Mixer.Input.resize(static_cast<std::size_t>(inputs));
    for (std::int32_t i = 0; i < inputs; ++i) m.Mixer.Input[static_cast<std::size_t>(i)] = i;
    return m;
}

// The index is written to the outer entry, while the payload's own Ibiquad stays 0 until BiquadSet
// fills it. Nothing is marked, so a fresh stage is not sent.
Tuning_Biqauds_U freshBiquads(std::int32_t channel, std::int32_t stages) {
    Tuning_Biqauds_U b;
    b.Channel = channel;
    b.Biquads.resize(static_cast<std::size_t>(stages));
    for (std::int32_t i = 0; i < stages; ++i) {
        auto& s = b.Biquads[static_cast<std::size_t>(i)];
        s.Channel = channel;
        s.Ibiquad = i;
    }
    return b;
}

std::string describe(const Tuning_Biqaud_U& s) {
    const auto& b = s.Biquad;
    return fmt::format(
        "{{Update:{} Channel:{} Ibiquad:{} Biquad:{{Ibiquad:{} Frequency:{} Quality:{} Gain:{} "
        "Type:{} Bypass:{}}}}}",
        s.Update, s.Channel, s.Ibiquad, b.Ibiquad, b.Frequency, b.Quality, b.Gain, b.Type,
        b.Bypass);
}

// The channel travels in the message header and the stage index as the first data word. That index
// comes from the payload, which BiquadSet fills before it marks the stage.
LiveTuneMsg stageMsg(const Tuning_Biqaud_U& s) {
    const auto& b = s.Biquad;
    return {live_md::kBiquad, s.Channel,
            le32s({b.Ibiquad, b.Frequency, b.Quality, b.Gain, b.Type, b.Bypass})};
}

// The data length follows the number of stored levels, four bytes each: two levels give eight
// bytes, whatever the input count of the cache.
LiveTuneMsg mixerMsg(const Tuning_Mixer_U& m) {
    LiveTuneMsg msg{live_md::kMixer, m.Channel, {}};
    msg.Data.reserve(m.Mixer.Input.size() * 4);
    for (std::int32_t level : m.Mixer.Input) putLe32(msg.Data, level);
    return msg;
}

LiveTuneMsg gainMsg(const Tuning_Gain_U& g) {
    const std::int32_t md = g.Channel == kMainGainChannel ? live_md::kMainGain : live_md::kGain;
    return {md, g.Channel, le32s({g.Gain.Gain, g.Gain.Mute, g.Gain.Invert})};
}

LiveTuneMsg limiterMsg(const Tuning_Limiter_U& l) {
    const auto& v = l.Limiter;
    return {live_md::kLimiter, l.Channel,
            le32s({v.Gain, v.Threshold, v.Attacktime, v.Releasetime})};
}

LiveTuneMsg delayMsg(const Tuning_Delay_U& d) {
    return {live_md::kDelay, d.Channel, le32s({d.Delay.Sample, d.Delay.Bypass})};
}

// Collects the marked entries of one list as messages and clears their marks.
template <class Entry, class ToMsg>
void collect(std::vector<Entry>& list, std::vector<LiveTuneMsg>& out, ToMsg toMsg) {
    // The caller holds `mu_`. Clearing the mark and copying the value happen under that one lock,
    // so a setter that comes later marks the entry again and its value goes out in a later
    // collection.
    for (auto& e : list) {
        if (e.Update != 1) continue;
        e.Update = 0;
        out.push_back(toMsg(e));
    }
}

}  // namespace

std::int32_t TruncToInt32(float v) {
    // NaN has to be caught first: both comparisons below are false for it, and it would reach the
    // cast.
    if (std::isnan(v)) return 0;
    // 2^31 is exact in float; anything at or beyond it (or below -2^31) saturates.
    constexpr float kLimit = 2147483648.0f;
    if (v >= kLimit) return std::numeric_limits<std::int32_t>::max();
    // The comparison is strict because -2^31 itself fits and can be cast.
    if (v < -kLimit) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// For 1000 Hz, type 4, quality 0.71 and gain -3.5 the frequency gives 03 E8. The quality code 71
// splits into 71 >> 2 = 0x11 and its low two bits, 3, which join the type as 0xC0 | 4 = 0xC4. The
// gain code is (-3.5 + 12) x 2 = 17, or 0x11.
std::array<std::uint8_t, 5> Biquad2Bytes(std::int32_t frequency, std::int32_t type, float quality,
                                         float gain) {
    // Both codes are computed in single precision, as the amplifier does: 100 x 0.71f is 71.
    const std::int32_t q = std::clamp(TruncToInt32(100.0f * quality), 0, 0x3FF);
    // NaN is taken as 0 dB, code 24. Left as NaN it would become code 0 in TruncToInt32, which
    // means -12 dB.
    const float clamped = std::isnan(gain) ? 0.0f : std::clamp(gain, -12.0f, 12.0f);
    const std::int32_t g = TruncToInt32((clamped + 12.0f) * 2.0f);
    const auto f = static_cast<std::uint32_t>(frequency);
    return {static_cast<std::uint8_t>((f >> 8) & 0xFF), static_cast<std::uint8_t>(f & 0xFF),
            static_cast<std::uint8_t>((q >> 2) & 0xFF),
            static_cast<std::uint8_t>(((q & 0x3) << 6) | (type & 0x3F)),
            static_cast<std::uint8_t>(g)};
}

TuneCache::TuneCache(std::int32_t input, std::int32_t output, std::int32_t ibiquad,
                     LayoutSource layout)
    : ibiquad_(std::max(ibiquad, 0)), layout_(std::move(layout)) {
    data_.MainGain.Channel = kMainGainChannel;
    std::lock_guard lk(mu_);
    resizeLocked(std::max(input, 0), std::max(output, 0));
    // With a layout source its counts win over the constructor arguments from the start.
    fitLocked();
}

TuneCache::~TuneCache() { Stop(); }

// Does nothing while a sender exists. `sender_` is not guarded by a lock, so Start and Stop must
// not run at the same time.
void TuneCache::Start(Sender send) {
    if (sender_.joinable()) return;
    sender_ =
        std::jthread([this, send = std::move(send)](std::stop_token st) { senderLoop(st, send); });
}

// The stop request also wakes a sender sleeping on `cv_`, because that wait takes the stop token.
// Don't call this from the `send` callback, which would join its own thread, or while keeping the
// lock from Hold, which the sender may be waiting for.
void TuneCache::Stop() {
    if (!sender_.joinable()) return;
    sender_.request_stop();
    sender_.join();
}

void TuneCache::senderLoop(std::stop_token stop, Sender send) {
    platform::NameThisThread("livetune");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lk(mu_);
            if (!cv_.wait(lk, stop, [&] { return pending_; })) return;  // stop requested
            // Cleared before the round rather than after it, so a mark set while the round runs
            // raises it again and leads to another round.
            pending_ = false;
        }
        // Taken after `mu_` is released, so setters can go on overwriting entries while a caller
        // of Hold delays the round.
        std::lock_guard round(roundMu_);
        // A stop may have arrived while the thread waited for `roundMu_`.
        if (stop.stop_requested()) return;
        RunRound(send);
    }
}

// Locks `mu_` once per list, so the caller must not hold it; `roundMu_` is left to the caller.
// Sending happens outside `mu_`, so a slow `send` does not block the setters. An entry marked
// during a round may still go out in it if its list has not been collected yet; the following
// round then finds nothing.
void TuneCache::RunRound(const Sender& send) {
    std::vector<LiveTuneMsg> out;

    // Biquads: a channel's mark says that some of its stages are marked.
    std::vector<Tuning_Biqaud_U> stages;
    {
        std::lock_guard lk(mu_);
        for (auto& ch : data_.Biquads) {
            // Relies on BiquadSet marking the channel along with the stage: a marked stage in an
            // unmarked channel would be passed over.
            if (ch.Update != 1) continue;
            for (auto& s : ch.Biquads) {
                if (s.Update != 1) continue;
                s.Update = 0;
                // Copied after its mark is cleared, so the console line shows Update:0.
                stages.push_back(s);
            }
            ch.Update = 0;
        }
    }
    if (!stages.empty()) {
        std::vector<std::string> parts;
        for (const auto& s : stages) parts.push_back(describe(s));
        common::ConsolePrint(fmt::format("++++ Biquads [{}] \r\n", fmt::join(parts, " ")));
        for (const auto& s : stages) send(stageMsg(s));
    }

    auto sendList = [&](auto collectUnderLock) {
        // The buffer is shared by the lists, and without this the messages of the previous list
        // would be sent again.
        out.clear();
        {
            std::lock_guard lk(mu_);
            collectUnderLock(out);
        }
        for (const auto& m : out) send(m);
    };
    sendList([&](auto& o) { collect(data_.Mixer, o, mixerMsg); });
    sendList([&](auto& o) {
        if (data_.MainGain.Update == 1) {
            data_.MainGain.Update = 0;
            o.push_back(gainMsg(data_.MainGain));
        }
        collect(data_.Gain, o, gainMsg);
    });
    sendList([&](auto& o) { collect(data_.Limiter, o, limiterMsg); });
    sendList([&](auto& o) { collect(data_.Delay, o, delayMsg); });
}

// The caller holds `mu_`. Channels below both the old and the new count keep their values and
// marks; those cut off are lost with their marks. Going from 16 outputs to 12 and back to 16
// therefore gives channels 12 to 15 fresh, unmarked entries.
void TuneCache::resizeLocked(std::int32_t input, std::int32_t output) {
    const auto n = static_cast<std::size_t>(output);
    // Read before the resize. One list is enough, as the five per-output lists have the same
    // length.
    const auto old = static_cast<std::int32_t>(data_.Mixer.size());
    data_.Mixer.resize(n);
    data_.Biquads.resize(n);
    data_.Delay.resize(n);
    data_.Gain.resize(n);
    data_.Limiter.resize(n);
    for (std::int32_t ch = old; ch < output; ++ch) {
        const auto i = static_cast<std::size_t>(ch);
        data_.Mixer[i] = freshMixer(ch, input);
        data_.Biquads[i] = freshBiquads(ch, ibiquad_);
        data_.Delay[i] = Tuning_Delay_U{0, ch, {}};
        data_.Gain[i] = Tuning_Gain_U{0, ch, {}};
        data_.Limiter[i] = Tuning_Limiter_U{0, ch, {}};
    }
    input_ = input;
    output_ = output;
}

// Calls the layout source with `mu_` held, so the source must not call back into this cache: the
// mutex is not recursive.
void TuneCache::fitLocked() {
    if (!layout_) return;
    const Dims d = layout_();
    if (d.Output != output_ || d.Input != input_)
        resizeLocked(std::max(d.Input, 0), std::max(d.Output, 0));
}

// Compares with the fitted count, so setters call fitLocked first.
bool TuneCache::outputOk(std::int32_t channel) const { return channel >= 0 && channel < output_; }

// The caller holds `mu_`, so the flag cannot change between the sender's check and its sleep, and
// no wake-up is lost. One notification is enough for the single sender.
void TuneCache::markedLocked() {
    pending_ = true;
    cv_.notify_one();
}

// The stage comes from `index`; the Ibiquad inside `biquad` is ignored. Both range checks come
// before the first write to an entry.
common::Status TuneCache::BiquadSet(std::int32_t channel, std::int32_t index,
                                    const Biquad& biquad) {
    std::lock_guard lk(mu_);
    fitLocked();
    if (!outputOk(channel)) return common::Error("Channel is over");
    if (index < 0 || index >= ibiquad_) return common::Error("ibiquad is over");
    auto& ch = data_.Biquads[static_cast<std::size_t>(channel)];
    auto& s = ch.Biquads[static_cast<std::size_t>(index)];
    // A gain of -3.5 is stored as -7. Quality is truncated without scaling, so 0.71 becomes 0,
    // unlike the 100 x code of Biquad2Bytes.
    s.Biquad = Tuning_Biquad{.Ibiquad = index,
                             .Frequency = biquad.Frequency,
                             .Quality = TruncToInt32(biquad.Quality),
                             .Gain = TruncToInt32(2.0f * biquad.Gain),
                             .Type = biquad.Type,
                             .Bypass = 0};
    s.Update = 1;
    ch.Update = 1;
    markedLocked();
    return common::Ok();
}

// Clears marks only: the values stay in the cache and in Snapshot. `pending_` is left alone, so
// the sender may wake for a round with nothing to send.
void TuneCache::ForgetBiquads(std::int32_t channel) {
    std::lock_guard lk(mu_);
    if (channel < 0 || static_cast<std::size_t>(channel) >= data_.Biquads.size()) return;
    auto& ch = data_.Biquads[static_cast<std::size_t>(channel)];
    // Stage marks have to go as well as the channel's. Otherwise the next BiquadSet on this
    // channel would mark it again and send the old stages too.
    for (auto& s : ch.Biquads) s.Update = 0;
    ch.Update = 0;
}

// The new list replaces the old one whole and sets its length; it is not compared with the input
// count.
common::Status TuneCache::MixerSet(std::int32_t channel, const std::vector<float>& levels) {
    std::lock_guard lk(mu_);
    fitLocked();
    if (!outputOk(channel)) return common::Error("Channel is over");
    auto& m = data_.Mixer[static_cast<std::size_t>(channel)];
    m.Mixer.Input.clear();
    for (float level : levels) m.Mixer.Input.push_back(TruncToInt32(level));
    m.Update = 1;
    markedLocked();
    return common::Ok();
}

common::Status TuneCache::LimiterSet(std::int32_t channel, float gain, float threshold,
                                     float attack, float release) {
    std::lock_guard lk(mu_);
    fitLocked();
    if (!outputOk(channel)) return common::Error("Channel is over");
    auto& l = data_.Limiter[static_cast<std::size_t>(channel)];
    // Doubling comes before truncation, which keeps half steps: -3.7 becomes -7.4 and is stored as
    // -7. A product too large for 32 bits saturates.
    l.Limiter = Tuning_Limiter{.Gain = TruncToInt32(2.0f * gain),
                               .Threshold = TruncToInt32(2.0f * threshold),
                               .Attacktime = TruncToInt32(2.0f * attack),
                               .Releasetime = TruncToInt32(2.0f * release)};
    l.Update = 1;
    markedLocked();
    return common::Ok();
}

common::Status TuneCache::DelaySet(std::int32_t channel, bool /*bypass*/, std::int32_t sample) {
    std::lock_guard lk(mu_);
    fitLocked();
    if (!outputOk(channel)) return common::Error("Channel is over");
    auto& d = data_.Delay[static_cast<std::size_t>(channel)];
    d.Delay = Tuning_Delay{.Sample = sample, .Bypass = 0};  // the amplifier takes no bypass live
    d.Update = 1;
    markedLocked();
    return common::Ok();
}

// The copy includes the marks. It does not fit the cache first, so its sizes may lag behind the
// layout until a setter or Dimensions runs.
Tuning_EQ TuneCache::Snapshot() const {
    std::lock_guard lk(mu_);
    return data_;
}

// Not const, because fitting may resize the lists and drop entries together with their marks.
TuneCache::Dims TuneCache::Dimensions() {
    std::lock_guard lk(mu_);
    fitLocked();
    return {input_, output_};
}

}  // namespace amp::livetune
