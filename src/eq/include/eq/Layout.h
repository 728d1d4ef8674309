#pragma once

#include <atomic>
#include <cstdint>

namespace eq {

/// Where each parameter lives in the amplifier's parameter memory. The regions lie back to back
/// in the order of the members below; the two layouts differ only in channel counts.
struct Layout {
    std::uint32_t inputChannelNum;    // DSP inputs: cells per mixer row
    std::uint32_t processChannelNum;  // processing channels
    std::uint32_t outputChannelNum;   // outputs: channel records per region, mixer rows
    std::uint32_t hpBiquadNum;        // biquad records per channel
    std::uint32_t delayBase;          // = end of the biquad region
    std::uint32_t limiterBase;
    std::uint32_t gainBase;
    std::uint32_t mainGainBase;  // one gain record; channel 256 in the document
    std::uint32_t mixerBase;
    std::uint32_t sourceBase;
    std::uint32_t loudnessBase;
    std::uint32_t phaseBase;
    std::uint32_t end;

    constexpr std::uint32_t BiquadChannelSize() const { return hpBiquadNum * kBiquadSize; }
    constexpr std::uint32_t MixerSize() const { return inputChannelNum * outputChannelNum; }

    static constexpr std::uint32_t kBiquadSize = 6;
    static constexpr std::uint32_t kDelaySize = 2;
    static constexpr std::uint32_t kLimiterSize = 4;
    static constexpr std::uint32_t kGainSize = 4;
    static constexpr std::uint32_t kSourceSize = 3;
    static constexpr std::uint32_t kLoudnessSize = 1;
    static constexpr std::uint32_t kPhaseSize = 4;
};

/// The document's channel number of the main gain record.
inline constexpr std::int64_t kMainGainChannel = 256;

/// The 16-output layout (`EqService`).
inline constexpr Layout kLayout16{22,   16,   16,   39,   3744, 3776, 3840,
                                  3904, 3908, 4260, 4263, 4264, 4328};
/// The 12-output layout (`EqService12ch`).
inline constexpr Layout kLayout12{16,   12,   12,   39,   2808, 2832, 2880,
                                  2928, 2932, 3124, 3127, 3128, 3176};

/// Process-wide layout settings, written by the DSP channel configuration request and read by
/// every request that encodes or decodes. Atomic because requests run on several threads.
inline std::atomic<std::uint32_t> DSP_OUTPUTCHANNEL_NUM_CFG{16};
inline std::atomic<std::uint32_t> DSP_INPUTCHANNEL_NUM_CFG{22};

}  // namespace eq
