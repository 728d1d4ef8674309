#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "amp/livetune/LiveTuning.h"
#include "amp/livetune/Records.h"
#include "common/Result.h"

namespace amp::link {
class Link;
}

namespace amp::livetune {

/// Live tuning on the device link: the typed setters of the service, the cache with its
/// sender, whole-channel biquads sent at once, and flash commands handed to the link's command
/// queue.
///
/// Threads: Start runs once at start-up, Stop first when the service goes; the setters are
/// called from any request task. See TuneCache and FlashCmdQueue for their own threads.
class LiveTuner {
public:
    /// `helperPortOpen` tells whether the serial port helper's own port is open, which the
    /// biquad setters show on the console; none: never open.
    explicit LiveTuner(link::Link& link, std::function<bool()> helperPortOpen = {});

    /// Starts the cache's sender (a start-up step).
    void Start();
    /// Stops and joins the cache's sender: its sends use the link.
    void Stop();

    // The typed setters. Each first needs the port open ("Serial is Close") and the link free
    // for it (the refusal's text, also on the console); then the control goes to the cache,
    // whose sender sends it, or straight to the device. A channel or stage outside the layout
    // is refused by the cache without an error, as the GUI expects: nothing is stored or sent.
    /// Stores nothing: the gain is set through the parameter document.
    common::Status GainSet(std::int32_t channel, const Gain& gain);
    /// One stage, sent by the cache's sender.
    common::Status BiquadSet(std::int32_t channel, std::int32_t index, const Biquad& biquad);
    /// All stages of one output at once (see AmpTuningBiquadsSend).
    common::Status BiquadsSet(std::int32_t channel, const Biquads& biquads);
    common::Status MixerSet(std::int32_t channel, const Mixer& mixer);
    common::Status LimitSet(std::int32_t channel, const Limit& limit);
    common::Status DelaySet(std::int32_t channel, const Delay& delay);
    common::Status FlashCmd(const std::string& cmd);

    common::Status AmpTuningBiquadSend(std::int32_t channel, std::int32_t index,
                                       const Biquad& biquad);
    common::Status AmpTuningBiquadsSend(std::int32_t channel, const Biquads& biquads);
    common::Status AmpTuningFlashCmd(const std::string& text);
    /// The live-tuning cache and flash command queue (tests hold rounds and shorten waits).
    LiveTuning& LiveTune() { return *liveTune_; }

private:
    void liveTuneSend(const LiveTuneMsg& msg);
    /// Whether a setter may go on: the port open and the link free for it.
    common::Status linkReady() const;

    link::Link& link_;
    const std::function<bool()> helperPortOpen_;
    std::unique_ptr<LiveTuning> liveTune_;
};

}  // namespace amp::livetune
