#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "amp/Records.h"
#include "amp/livetune/LiveTuning.h"
#include "common/Result.h"

namespace amp::link {
class Link;
}

namespace amp::livetune {

/// Live tuning on the device link: the cache with its sender, whole-channel biquads sent at
/// once, and flash commands handed to the link's command queue.
///
/// Threads: Start runs once at start-up, Stop first when the service goes; the setters are
/// called from any request task. See TuneCache and FlashCmdQueue for their own threads.
class LiveTuner {
public:
    explicit LiveTuner(link::Link& link);

    /// Starts the cache's sender (a start-up step).
    void Start();
    /// Stops and joins the cache's sender: its sends use the link.
    void Stop();

    common::Status AmpTuningBiquadSend(std::int32_t channel, std::int32_t index,
                                       const Biquad& biquad);
    common::Status AmpTuningBiquadsSend(std::int32_t channel, const Biquads& biquads);
    common::Status AmpTuningFlashCmd(const std::string& text);
    /// The live-tuning cache and flash command queue (tests hold rounds and shorten waits).
    LiveTuning& LiveTune() { return *liveTune_; }

private:
    void liveTuneSend(const LiveTuneMsg& msg);

    link::Link& link_;
    std::unique_ptr<LiveTuning> liveTune_;
};

}  // namespace amp::livetune
