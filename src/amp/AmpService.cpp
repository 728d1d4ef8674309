#include "amp/AmpService.h"

#include <optional>

#include "amp/link/DeviceLink.h"
#include "amp/livetune/LiveTuner.h"
#include "common/Console.h"

namespace amp {
namespace {

constexpr const char* kOkay = "okay";

common::Error serialIsClose() { return common::Error("Serial is Close"); }

common::Result<std::string> okayOr(const common::Status& st) {
    if (!st.Ok()) return st.Err();
    return std::string(kOkay);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// A setter's answer while the link is not free for it: "fail" with the reason.
std::optional<common::Error> refused(AmpInterfaceTemplate& amp) {
    auto why = amp.Link().LinkRefusal();
    if (!why) return std::nullopt;
    common::ConsolePrint(*why + "\r\n");
    return common::Error(*why);
}

}  // namespace

ampService::ampService(std::string name, AmpInterfaceTemplate& amp)
    : name_(std::move(name)), amp_(amp) {}

std::unique_ptr<Service> NewAmpService(AmpInterfaceTemplate& amp) {
    return std::make_unique<ampService>("pomi", amp);
}

common::Result<std::string> ampService::SayHello(const std::string& name) { return name + "test"; }

common::Result<std::vector<std::string>> ampService::GetPortList() {
    return amp_.Link().GetPortList();
}

bool ampService::SerialSetName(const std::string& name) {
    amp_.Link().SetDevPath(name);
    return true;
}

std::string ampService::SerialGetName() { return amp_.Link().DevPath(); }

Service::OpenResult ampService::SerialOpen() {
    auto first = amp_.AutoConnect();
    if (first.Ok()) return {true, ""};
    auto second = amp_.AutoConnect();
    return {second.Ok(), first.Err().Text()};
}

Service::OpenResult ampService::SerialClose() {
    // A firmware update holds the link until it ends: closing it under the update would leave
    // the amplifier in its boot loader with half an image.
    if (auto st = amp_.Stop(); !st.Ok()) {
        common::ConsolePrint(st.Err().Text() + "\r\n");
        return {false, st.Err().Text()};
    }
    return {true, ""};
}

int ampService::SerialWrite(const std::vector<std::uint8_t>& data) {
    if (!amp_.TransportOpen()) return 1;
    return amp_.AmpWriteData(data);
}

std::vector<std::uint8_t> ampService::SerialRead(const std::vector<std::uint8_t>& data) {
    return amp_.AmpReadData(data);
}

common::Result<std::string> ampService::AmpGainSet(std::int32_t, const Gain&) {
    const bool open = amp_.TransportOpen();
    common::ConsolePrint("AmpGainSet open " + boolText(open) + "\n");
    if (!open) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    return std::string(kOkay);
}

common::Result<std::string> ampService::AmpBiquadSet(std::int32_t channel, std::int32_t ibiquad,
                                                     const Biquad& biquad) {
    if (!amp_.TransportOpen()) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    common::ConsolePrint("AmpBiaudSet open " + boolText(amp_.HelperPortOpen()) + "\n");
    Biquad stage{.Ibiquad = 0,
                 .Frequency = biquad.Frequency,
                 .Gain = biquad.Gain,
                 .Quality = biquad.Quality,
                 .Type = biquad.Type};
    return okayOr(amp_.LiveTuner().AmpTuningBiquadSend(channel, ibiquad, stage));
}

common::Result<std::string> ampService::AmpBiquadsSet(std::int32_t channel,
                                                      const Biquads& biquads) {
    if (!amp_.TransportOpen()) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    common::ConsolePrint("AmpBiaudsSet open " + boolText(amp_.HelperPortOpen()) + "\n");
    Biquads all{.Channel = channel, .Len = biquads.Len, .Biquad = {}};
    for (const auto& b : biquads.Biquad)
        all.Biquad.push_back(Biquad{.Ibiquad = b.Ibiquad,
                                    .Frequency = b.Frequency,
                                    .Gain = b.Gain,
                                    .Quality = b.Quality,
                                    .Type = b.Type});
    // A refused or failed whole-channel write is reported, never answered "okay".
    return okayOr(amp_.LiveTuner().AmpTuningBiquadsSend(channel, all));
}

// The cache setters below refuse channels outside the layout; the GUI gets "okay" regardless,
// as it always has: nothing is stored or sent for such a channel.

common::Result<std::string> ampService::AmpMixerSet(std::int32_t channel, const Mixer& mixer) {
    const bool open = amp_.TransportOpen();
    common::ConsolePrint("AmpMixerSet open " + boolText(open) + "\n");
    if (!open) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    (void)amp_.LiveTune().Cache.MixerSet(channel, mixer.Output);
    return std::string(kOkay);
}

common::Result<std::string> ampService::AmpLimitSet(std::int32_t channel, const Limit& limit) {
    if (!amp_.TransportOpen()) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    (void)amp_.LiveTune().Cache.LimiterSet(channel, limit.Gain, limit.Threshold, limit.Attack,
                                           limit.Release);
    return std::string(kOkay);
}

common::Result<std::string> ampService::AmpDelaySet(std::int32_t channel, const Delay& delay) {
    if (!amp_.TransportOpen()) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    (void)amp_.LiveTune().Cache.DelaySet(channel, delay.Bypass, delay.Sample);
    return std::string(kOkay);
}

common::Result<std::string> ampService::AmpFlashCmd(const std::string& cmd) {
    if (!amp_.TransportOpen()) return serialIsClose();
    if (auto no = refused(amp_)) return *no;
    return okayOr(amp_.LiveTuner().AmpTuningFlashCmd(cmd));
}

}  // namespace amp
