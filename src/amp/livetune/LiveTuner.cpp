// Live tuning on the device link: the sender of the cache's messages, whole-channel biquads
// sent at once, and flash commands handed to the link's command queue.
#include "amp/livetune/LiveTuner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "amp/link/Link.h"
#include "common/Console.h"
#include "eq/Layout.h"
#include "xact/Cmds.h"

namespace amp::livetune {
namespace {

/// The live channels of the layout the codec uses now: 16 outputs when the output setting is
/// 16, else the 12-output layout.
const eq::Layout& currentLayout() {
    return eq::DSP_OUTPUTCHANNEL_NUM_CFG.load() == 16 ? eq::kLayout16 : eq::kLayout12;
}

TuneCache::Dims currentDims() {
    const eq::Layout& l = currentLayout();
    return {static_cast<std::int32_t>(l.inputChannelNum),
            static_cast<std::int32_t>(l.outputChannelNum)};
}

const char* sendLabel(std::int32_t md) {
    switch (md) {
        case live_md::kBiquad:
            return "biquadSend";
        case live_md::kMixer:
            return "mixer";
        case live_md::kGain:
        case live_md::kMainGain:
            return "Gain";
        case live_md::kLimiter:
            return "Limiter";
        case live_md::kDelay:
            return "Delay";
        default:
            return "send";
    }
}

std::string describe(const Biquad& b) {
    return fmt::format("{{{} {} {} {} {}}}", b.Ibiquad, b.Frequency, b.Gain, b.Quality, b.Type);
}

std::string describe(const Biquads& b) {
    std::vector<std::string> items;
    for (const auto& q : b.Biquad)
        items.push_back(fmt::format("{{Ibiquad:{} Frequency:{} Gain:{} Quality:{} Type:{}}}",
                                    q.Ibiquad, q.Frequency, q.Gain, q.Quality, q.Type));
    return fmt::format("{{Channel:{} Len:{} Biquad:[{}]}}", b.Channel, b.Len,
                       fmt::join(items, " "));
}

/// A setter's console line with the state of a port: "<setter> open true".
void printOpen(const char* setter, bool open) {
    common::ConsolePrint(fmt::format("{} open {}\n", setter, open));
}

constexpr std::int32_t kBiquadChannelLimit = 32;
constexpr std::size_t kMaxBiquadsPerMessage = 255;  // the count travels in one byte

}  // namespace

LiveTuning::LiveTuning()
    : Cache(currentDims().Input, currentDims().Output,
            static_cast<std::int32_t>(currentLayout().hpBiquadNum), currentDims) {}

LiveTuner::LiveTuner(link::Link& link, std::function<bool()> helperPortOpen)
    : link_(link),
      helperPortOpen_(helperPortOpen ? std::move(helperPortOpen) : [] { return false; }),
      liveTune_(std::make_unique<LiveTuning>()) {}

void LiveTuner::Start() {
    liveTune_->Cache.Start([this](const LiveTuneMsg& msg) { liveTuneSend(msg); });
}

void LiveTuner::Stop() { liveTune_->Cache.Stop(); }

void LiveTuner::liveTuneSend(const LiveTuneMsg& msg) {
    // A closed link has no session; building one here would leave a stale session behind for
    // the next connection. The change is dropped, like a failed send.
    if (!link_.IsOpen()) return;
    // A refused change is dropped without a line, like one on a closed link.
    if (link_.LinkRefusal()) return;
    xact::LogShowCmd cmd;
    cmd.SetTxOptions(sesn::kDefaultTxOptions);
    cmd.Req.Module = msg.Md;
    cmd.Req.Channel = msg.Ch;
    cmd.Req.Data = msg.Data;
    auto r = link::Run(link_, cmd);
    common::ConsolePrint(
        fmt::format("{} {}\n", sendLabel(msg.Md), r.Ok() ? std::string("&{}") : r.Err().Text()));
}

common::Status LiveTuner::linkReady() const {
    if (!link_.TransportOpen()) return common::Error("Serial is Close");
    if (auto why = link_.LinkRefusal()) {
        common::ConsolePrint(*why + "\r\n");
        return common::Error(*why);
    }
    return common::Ok();
}

common::Status LiveTuner::GainSet(std::int32_t /*channel*/, const Gain& /*gain*/) {
    printOpen("AmpGainSet", link_.TransportOpen());
    return linkReady();
}

common::Status LiveTuner::BiquadSet(std::int32_t channel, std::int32_t index,
                                    const Biquad& biquad) {
    if (auto st = linkReady(); !st.Ok()) return st;
    printOpen("AmpBiaudSet", helperPortOpen_());
    Biquad stage = biquad;
    stage.Ibiquad = 0;  // the stage travels as `index`
    return AmpTuningBiquadSend(channel, index, stage);
}

common::Status LiveTuner::BiquadsSet(std::int32_t channel, const Biquads& biquads) {
    if (auto st = linkReady(); !st.Ok()) return st;
    printOpen("AmpBiaudsSet", helperPortOpen_());
    Biquads all = biquads;
    all.Channel = channel;
    // A refused or failed whole-channel write is reported, never answered "okay".
    return AmpTuningBiquadsSend(channel, all);
}

common::Status LiveTuner::MixerSet(std::int32_t channel, const Mixer& mixer) {
    printOpen("AmpMixerSet", link_.TransportOpen());
    if (auto st = linkReady(); !st.Ok()) return st;
    (void)LiveTune().Cache.MixerSet(channel, mixer.Output);
    return common::Ok();
}

common::Status LiveTuner::LimitSet(std::int32_t channel, const Limit& limit) {
    if (auto st = linkReady(); !st.Ok()) return st;
    (void)LiveTune().Cache.LimiterSet(channel, limit.Gain, limit.Threshold, limit.Attack,
                                      limit.Release);
    return common::Ok();
}

common::Status LiveTuner::DelaySet(std::int32_t channel, const Delay& delay) {
    if (auto st = linkReady(); !st.Ok()) return st;
    (void)LiveTune().Cache.DelaySet(channel, delay.Bypass, delay.Sample);
    return common::Ok();
}

common::Status LiveTuner::FlashCmd(const std::string& cmd) {
    if (auto st = linkReady(); !st.Ok()) return st;
    return AmpTuningFlashCmd(cmd);
}

common::Status LiveTuner::AmpTuningBiquadSend(std::int32_t channel, std::int32_t index,
                                              const Biquad& biquad) {
    if (channel >= kBiquadChannelLimit) return common::Error("the channel over the range");
    if (auto* log = link_.Log()) log->info("AmpTuningBiquadSend {}\r\n", describe(biquad));
    // A stage outside the layout is refused by the cache and, as the GUI expects, not reported.
    (void)LiveTune().Cache.BiquadSet(channel, index, biquad);
    return common::Ok();
}

common::Status LiveTuner::AmpTuningBiquadsSend(std::int32_t channel, const Biquads& biquads) {
    common::ConsolePrint(fmt::format("Biquads send {}, {}", channel, describe(biquads)));
    if (!link_.IsOpen()) return common::Error("Amp is close");
    const TuneCache::Dims dims = LiveTune().Cache.Dimensions();
    if (channel < 0 || channel >= dims.Output) return common::Error("Channel is over");
    if (biquads.Len < 0 || static_cast<std::size_t>(biquads.Len) != biquads.Biquad.size() ||
        biquads.Biquad.size() > kMaxBiquadsPerMessage)
        return common::Error("the biquads length is error");

    common::ConsolePrint(fmt::format("the biquads Len: {} \n", biquads.Len));
    std::vector<std::uint8_t> data;
    data.reserve(1 + 5 * biquads.Biquad.size());
    data.push_back(static_cast<std::uint8_t>(biquads.Len));
    for (const auto& b : biquads.Biquad) {
        const auto bytes = Biquad2Bytes(b.Frequency, b.Type, b.Quality, b.Gain);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }

    // The whole channel replaces every stage value set before it: with the sender kept out
    // of its rounds, the stage marks of this channel are dropped and the message goes out,
    // so that no older stage value reaches the device after it. A round in progress ends
    // first; stages set from now on are sent after this message.
    auto hold = LiveTune().Cache.Hold();
    LiveTune().Cache.ForgetBiquads(channel);
    // A refused whole channel is not sent, and not traced as sent either.
    if (auto why = link_.LinkRefusal()) return common::Error(*why);
    common::ConsolePrint(
        fmt::format("the biquds data: {:02x} {}\n", fmt::join(data, " "), data.size()));
    xact::LogShowCmd cmd;
    cmd.SetTxOptions(sesn::kDefaultTxOptions);
    cmd.Req.Module = live_md::kBiquads;
    cmd.Req.Channel = channel;
    cmd.Req.Data = std::move(data);
    auto r = link::Run(link_, cmd);
    common::ConsolePrint(
        fmt::format("biquadsSend {}\n", r.Ok() ? std::string("&{}") : r.Err().Text()));
    if (!r.Ok()) return r.Err();
    if (r->Rsp && r->Rsp->Rc != 0)
        return common::Error(fmt::format("Amp refused the biquads: rc {}", r->Rsp->Rc));
    return common::Ok();
}

common::Status LiveTuner::AmpTuningFlashCmd(const std::string& text) {
    FlashCmdReq req{.FullName = "cmd", .FunPara = text + "\r\n"};
    const std::string reqText =
        fmt::format("{{FullName:{} FunPara:{:?}}}", req.FullName, req.FunPara);
    auto rsp = LiveTune().Flash.Call(std::move(req));
    if (auto* log = link_.Log())
        log->info("Send the Amp Flash {} {}", reqText,
                  rsp.Ok() ? fmt::format("{{Status:{} Text:{}}}", rsp->Status, rsp->Text)
                           : rsp.Err().Text());
    if (!rsp.Ok() || !rsp->Status) return common::Error("Send Fail");
    return common::Ok();
}

}  // namespace amp::livetune
