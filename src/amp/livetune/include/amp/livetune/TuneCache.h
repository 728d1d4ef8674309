#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "amp/livetune/Records.h"
#include "common/Result.h"

namespace amp::livetune {

// The entries of the live-tuning cache. Every entry starts with Update (1 = changed and not yet
// sent) and Channel; the payloads are 32-bit integers in the units the amplifier takes live.

struct Tuning_Biquad {
    std::int32_t Ibiquad = 0;
    std::int32_t Frequency = 0;
    std::int32_t Quality = 0;  // truncated toward zero
    std::int32_t Gain = 0;     // half dB: 2 x gain, truncated toward zero
    std::int32_t Type = 0;
    std::int32_t Bypass = 0;
};

struct Tuning_Biqaud_U {
    std::int32_t Update = 0;
    std::int32_t Channel = 0;
    std::int32_t Ibiquad = 0;
    Tuning_Biquad Biquad;
};

struct Tuning_Biqauds_U {
    std::int32_t Update = 0;  // some stage of this output is marked
    std::int32_t Channel = 0;
    std::vector<Tuning_Biqaud_U> Biquads;  // one per stage
};

struct Tuning_Mixer {
    std::vector<std::int32_t> Input;  // one level per input
};

struct Tuning_Mixer_U {
    std::int32_t Update = 0;
    std::int32_t Channel = 0;
    Tuning_Mixer Mixer;
};

struct Tuning_Delay {
    std::int32_t Sample = 0;
    std::int32_t Bypass = 0;
};

struct Tuning_Delay_U {
    std::int32_t Update = 0;
    std::int32_t Channel = 0;
    Tuning_Delay Delay;
};

struct Tuning_Gain {
    std::int32_t Gain = 0;
    std::int32_t Mute = 0;
    std::int32_t Invert = 0;
};

struct Tuning_Gain_U {
    std::int32_t Update = 0;
    std::int32_t Channel = 0;
    Tuning_Gain Gain;
};

struct Tuning_Limiter {
    std::int32_t Gain = 0;  // all four in half units: 2 x the value, truncated toward zero
    std::int32_t Threshold = 0;
    std::int32_t Attacktime = 0;
    std::int32_t Releasetime = 0;
};

struct Tuning_Limiter_U {
    std::int32_t Update = 0;
    std::int32_t Channel = 0;
    Tuning_Limiter Limiter;
};

struct Tuning_EQ {
    std::vector<Tuning_Mixer_U> Mixer;
    std::vector<Tuning_Biqauds_U> Biquads;
    std::vector<Tuning_Delay_U> Delay;
    std::vector<Tuning_Gain_U> Gain;
    Tuning_Gain_U MainGain;
    std::vector<Tuning_Limiter_U> Limiter;
};

/// One live-tune message: module code "md", channel "ch" and the "data" bytes.
struct LiveTuneMsg {
    std::int32_t Md = 0;
    std::int32_t Ch = 0;
    std::vector<std::uint8_t> Data;
    bool operator==(const LiveTuneMsg&) const = default;
};

/// Module codes of the live-tune messages.
namespace live_md {
inline constexpr std::int32_t kMixer = 1;
inline constexpr std::int32_t kBiquad = 2;
inline constexpr std::int32_t kDelay = 4;
inline constexpr std::int32_t kGain = 6;
inline constexpr std::int32_t kMainGain = 7;
inline constexpr std::int32_t kLimiter = 8;
inline constexpr std::int32_t kBiquads = 12;
}  // namespace live_md

/// The channel number of the main gain entry.
inline constexpr std::int32_t kMainGainChannel = 256;

/// Stages per output in both parameter layouts.
inline constexpr std::int32_t kLiveStagesPerOutput = 39;

/// The five bytes of one stage in a whole-channel biquad message: frequency (low 16 bits,
/// big-endian), the 10-bit quality code (100 x quality) with the 6-bit type, and the gain code
/// (gain clamped to -12..+12 dB, in half-dB steps from -12: 0 to 48).
std::array<std::uint8_t, 5> Biquad2Bytes(std::int32_t frequency, std::int32_t type, float quality,
                                         float gain);

/// A float truncated toward zero to a 32-bit integer; saturates outside the range and maps
/// NaN to 0 (a plain cast would be undefined there).
std::int32_t TruncToInt32(float v);

/// The live-tuning cache: the latest value of every live control, marked until the background
/// sender has collected it. A setter only overwrites an entry and marks it; the sender sends
/// each marked entry once as a live-tune message, so only the latest value of an entry is sent.
///
/// Threads: the setters are called from gRPC call tasks, Snapshot from any task; all of them
/// take `mu_`. The sender is a thread owned here (Start, Stop, the destructor joins it): it
/// sleeps on `cv_` until a setter marks an entry, then runs one round: for each list in the
/// order biquads, mixer, gain, limiter, delay it collects and clears the marked entries under
/// `mu_` and sends the copies after releasing it. `roundMu_` is held for a whole round; Hold
/// lets a caller keep rounds from starting (tests use it to make coalescing deterministic).
class TuneCache {
public:
    /// Inputs and outputs of the current parameter layout.
    struct Dims {
        std::int32_t Input = 0;
        std::int32_t Output = 0;
    };
    using LayoutSource = std::function<Dims()>;
    /// Sends one message; called on the sender thread, without any lock of the cache held.
    using Sender = std::function<void(const LiveTuneMsg&)>;

    /// A cache of `input` inputs, `output` outputs and `ibiquad` stages per output. With a
    /// layout source, every setter first fits the outputs and inputs to the current layout.
    TuneCache(std::int32_t input, std::int32_t output, std::int32_t ibiquad,
              LayoutSource layout = {});
    ~TuneCache();
    TuneCache(const TuneCache&) = delete;
    TuneCache& operator=(const TuneCache&) = delete;

    /// Starts the sender thread, which hands every collected message to `send`. Once only.
    void Start(Sender send);
    /// Stops the sender and joins it; a round in progress finishes its current send first.
    void Stop();

    // Setters: "Channel is over" for a channel outside 0 .. outputs-1, "ibiquad is over" for a
    // stage outside 0 .. stages-1; nothing is changed then.
    common::Status BiquadSet(std::int32_t channel, std::int32_t index, const Biquad& biquad);
    common::Status MixerSet(std::int32_t channel, const std::vector<float>& levels);
    common::Status LimiterSet(std::int32_t channel, float gain, float threshold, float attack,
                              float release);
    common::Status DelaySet(std::int32_t channel, bool bypass, std::int32_t sample);

    /// Clears the marks of every stage of output `channel`, so that no stage value set before
    /// now is sent any more (a whole-channel write replaces them). Nothing for a channel
    /// outside the cache.
    void ForgetBiquads(std::int32_t channel);

    /// Collects and sends every marked entry once, on the calling thread (the sender's round).
    void RunRound(const Sender& send);

    /// Keeps the sender from starting a round while the returned lock is held.
    [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(roundMu_); }

    /// A copy of all entries.
    Tuning_EQ Snapshot() const;
    /// Inputs and outputs, fitted to the current layout first.
    Dims Dimensions();
    std::int32_t Stages() const { return ibiquad_; }

private:
    void fitLocked();
    void resizeLocked(std::int32_t input, std::int32_t output);
    bool outputOk(std::int32_t channel) const;
    void markedLocked();
    void senderLoop(std::stop_token stop, Sender send);

    const std::int32_t ibiquad_;
    const LayoutSource layout_;

    mutable std::mutex mu_;
    std::condition_variable_any cv_;  // a setter marked an entry
    Tuning_EQ data_;                  // guarded by mu_
    std::int32_t input_ = 0;          // guarded by mu_
    std::int32_t output_ = 0;         // guarded by mu_
    bool pending_ = false;            // guarded by mu_: marked since the sender last looked

    std::mutex roundMu_;  // held by the sender for one round
    std::jthread sender_;
};

}  // namespace amp::livetune
