#pragma once

#include <memory>
#include <string>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/Service.h"

namespace amp {

/// The facade of the amp service: forwards each operation to the device link object.
/// Threads: holds no lock and no state of its own beyond its name; see Service.
class ampService final : public Service {
public:
    ampService(std::string name, AmpInterfaceTemplate& amp);

    common::Result<std::string> SayHello(const std::string& name) override;
    common::Result<std::vector<std::string>> GetPortList() override;
    bool SerialSetName(const std::string& name) override;
    std::string SerialGetName() override;
    OpenResult SerialOpen() override;
    OpenResult SerialClose() override;
    int SerialWrite(const std::vector<std::uint8_t>& data) override;
    std::vector<std::uint8_t> SerialRead(const std::vector<std::uint8_t>& data) override;
    common::Result<std::string> AmpGainSet(std::int32_t channel, const Gain& gain) override;
    common::Result<std::string> AmpBiquadSet(std::int32_t channel, std::int32_t ibiquad,
                                             const Biquad& biquad) override;
    common::Result<std::string> AmpBiquadsSet(std::int32_t channel,
                                              const Biquads& biquads) override;
    common::Result<std::string> AmpMixerSet(std::int32_t channel, const Mixer& mixer) override;
    common::Result<std::string> AmpLimitSet(std::int32_t channel, const Limit& limit) override;
    common::Result<std::string> AmpDelaySet(std::int32_t channel, const Delay& delay) override;
    common::Result<std::string> AmpFlashCmd(const std::string& cmd) override;
    AmpInterfaceTemplate& GetAmpObj() override { return amp_; }
    common::Status Start() override { return common::Ok(); }

private:
    const std::string name_;
    AmpInterfaceTemplate& amp_;
};

/// The facade named "pomi" over the device link object, seen through the Service interface.
std::unique_ptr<Service> NewAmpService(AmpInterfaceTemplate& amp);

}  // namespace amp
