#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "amp/livetune/Records.h"
#include "common/Result.h"

namespace amp {

class AmpInterfaceTemplate;

// The records of the typed setters.
using livetune::Biquad;
using livetune::Biquads;
using livetune::Delay;
using livetune::Gain;
using livetune::Limit;
using livetune::Mixer;

/// The amp service as the gRPC API sees it. Threads: every operation may be called from
/// several gRPC call tasks at once.
class Service {
public:
    virtual ~Service() = default;

    virtual common::Result<std::string> SayHello(const std::string& name) = 0;
    virtual common::Result<std::vector<std::string>> GetPortList() = 0;
    virtual bool SerialSetName(const std::string& name) = 0;
    virtual std::string SerialGetName() = 0;
    /// The bool is the outcome; the error, when present, explains a failed first attempt.
    struct OpenResult {
        bool ok = false;
        std::string error;
    };
    virtual OpenResult SerialOpen() = 0;
    virtual OpenResult SerialClose() = 0;
    virtual int SerialWrite(const std::vector<std::uint8_t>& data) = 0;
    virtual std::vector<std::uint8_t> SerialRead(const std::vector<std::uint8_t>& data) = 0;

    // The typed setters answer "okay", or fail with the reason.
    virtual common::Result<std::string> AmpGainSet(std::int32_t channel, const Gain& gain) = 0;
    virtual common::Result<std::string> AmpBiquadSet(std::int32_t channel, std::int32_t ibiquad,
                                                     const Biquad& biquad) = 0;
    virtual common::Result<std::string> AmpBiquadsSet(std::int32_t channel,
                                                      const Biquads& biquads) = 0;
    virtual common::Result<std::string> AmpMixerSet(std::int32_t channel, const Mixer& mixer) = 0;
    virtual common::Result<std::string> AmpLimitSet(std::int32_t channel, const Limit& limit) = 0;
    virtual common::Result<std::string> AmpDelaySet(std::int32_t channel, const Delay& delay) = 0;
    virtual common::Result<std::string> AmpFlashCmd(const std::string& cmd) = 0;

    virtual AmpInterfaceTemplate& GetAmpObj() = 0;
    virtual common::Status Start() = 0;
};

}  // namespace amp
