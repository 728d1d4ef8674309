/*
 * Implements the GUI-facing service as a thin layer over one AmpInterfaceTemplate. Port calls go
 * to the device link, raw byte requests to the request bridge, and the gain, filter, mixer,
 * limiter, delay and flash calls to the live tuner. No device state is held here; the methods
 * mainly translate results into the forms the GUI expects, such as a flag with a text, a number or
 * a fixed word.
 */
#include "amp/AmpService.h"

#include "amp/link/DeviceLink.h"
#include "amp/livetune/LiveTuner.h"
#include "common/Console.h"

namespace amp {
namespace {

constexpr const char* kOkay = "okay";

// Turns a status without a value into the text reply of the tuning calls: success becomes "okay",
// a failure keeps its own error.
common::Result<std::string> okayOr(const common::Status& st) {
    if (!st.Ok()) return st.Err();
    return std::string(kOkay);
}

}  // namespace

ampService::ampService(std::string name, AmpInterfaceTemplate& amp)
    : name_(std::move(name)), amp_(amp) {}

// The service refers to amp without owning it, so amp must outlive the returned object.
std::unique_ptr<Service> NewAmpService(AmpInterfaceTemplate& amp) {
    return std::make_unique<ampService>("pomi", amp);
}

common::Result<std::string> ampService::SayHello(const std::string& name) { return name + "test"; }

common::Result<std::vector<std::string>> ampService::GetPortList() {
    return amp_.Link().GetPortList();
}

// True does not mean that the port exists: the name is neither checked nor opened here.
bool ampService::SerialSetName(const std::string& name) {
    amp_.Link().SetDevPath(name);
    return true;
}

std::string ampService::SerialGetName() { return amp_.Link().DevPath(); }

// Tries to connect at most twice. After a second attempt the flag comes from that attempt but the
// text from the first, so a success on the retry returns true together with a non-empty error
// text. Callers must decide by the flag.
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
    // With the transport closed the request is not passed on at all. SerialRead has no such check,
    // so its requests reach the bridge in either state.
    if (!amp_.TransportOpen()) return 1;
    return amp_.AmpWriteData(data);
}

std::vector<std::uint8_t> ampService::SerialRead(const std::vector<std::uint8_t>& data) {
    return amp_.AmpReadData(data);
}

common::Result<std::string> ampService::AmpGainSet(std::int32_t channel, const Gain& gain) {
    return okayOr(amp_.LiveTuner().GainSet(channel, gain));
}

common::Result<std::string> ampService::AmpBiquadSet(std::int32_t channel, std::int32_t ibiquad,
                                                     const Biquad& biquad) {
    return okayOr(amp_.LiveTuner().BiquadSet(channel, ibiquad, biquad));
}

common::Result<std::string> ampService::AmpBiquadsSet(std::int32_t channel,
                                                      const Biquads& biquads) {
    return okayOr(amp_.LiveTuner().BiquadsSet(channel, biquads));
}

common::Result<std::string> ampService::AmpMixerSet(std::int32_t channel, const Mixer& mixer) {
    return okayOr(amp_.LiveTuner().MixerSet(channel, mixer));
}

common::Result<std::string> ampService::AmpLimitSet(std::int32_t channel, const Limit& limit) {
    return okayOr(amp_.LiveTuner().LimitSet(channel, limit));
}

common::Result<std::string> ampService::AmpDelaySet(std::int32_t channel, const Delay& delay) {
    return okayOr(amp_.LiveTuner().DelaySet(channel, delay));
}

common::Result<std::string> ampService::AmpFlashCmd(const std::string& cmd) {
    return okayOr(amp_.LiveTuner().FlashCmd(cmd));
}

}  // namespace amp
