#include "amp/AmpService.h"

#include "common/Console.h"

namespace amp {
namespace {

constexpr const char* kOkay = "okay";

common::Error serialIsClose() { return common::Error("Serial is Close"); }

// Live tuning (the typed filter, mixer, limiter and delay setters) is not part of this build
// yet; on an open link these setters refuse rather than pretend to have stored anything.
common::Error liveTuningUnavailable() { return common::Error("Live tuning is not available"); }

std::string boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

ampService::ampService(std::string name, AmpInterfaceTemplate& amp)
    : name_(std::move(name)), amp_(amp) {}

std::unique_ptr<Service> NewAmpService(AmpInterfaceTemplate& amp) {
    return std::make_unique<ampService>("pomi", amp);
}

common::Result<std::string> ampService::SayHello(const std::string& name) { return name + "test"; }

common::Result<std::vector<std::string>> ampService::GetPortList() { return amp_.GetPortList(); }

bool ampService::SerialSetName(const std::string& name) {
    amp_.SetDevPath(name);
    return true;
}

std::string ampService::SerialGetName() { return amp_.DevPath(); }

Service::OpenResult ampService::SerialOpen() {
    auto first = amp_.AutoConnect();
    if (first.Ok()) return {true, ""};
    auto second = amp_.AutoConnect();
    return {second.Ok(), first.Err().Text()};
}

Service::OpenResult ampService::SerialClose() {
    (void)amp_.Stop();  // reports no error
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
    return std::string(kOkay);
}

common::Result<std::string> ampService::AmpBiquadSet(std::int32_t, std::int32_t, const Biquad&) {
    if (!amp_.TransportOpen()) return serialIsClose();
    common::ConsolePrint("AmpBiaudSet open " + boolText(amp_.HelperPortOpen()) + "\n");
    return liveTuningUnavailable();
}

common::Result<std::string> ampService::AmpBiquadsSet(std::int32_t, const Biquads&) {
    if (!amp_.TransportOpen()) return serialIsClose();
    common::ConsolePrint("AmpBiaudsSet open " + boolText(amp_.HelperPortOpen()) + "\n");
    return liveTuningUnavailable();
}

common::Result<std::string> ampService::AmpMixerSet(std::int32_t, const Mixer&) {
    const bool open = amp_.TransportOpen();
    common::ConsolePrint("AmpMixerSet open " + boolText(open) + "\n");
    if (!open) return serialIsClose();
    return liveTuningUnavailable();
}

common::Result<std::string> ampService::AmpLimitSet(std::int32_t, const Limit&) {
    if (!amp_.TransportOpen()) return serialIsClose();
    return liveTuningUnavailable();
}

common::Result<std::string> ampService::AmpDelaySet(std::int32_t, const Delay&) {
    if (!amp_.TransportOpen()) return serialIsClose();
    return liveTuningUnavailable();
}

common::Result<std::string> ampService::AmpFlashCmd(const std::string&) {
    if (!amp_.TransportOpen()) return serialIsClose();
    return liveTuningUnavailable();
}

}  // namespace amp
