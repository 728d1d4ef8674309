#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ampsim {

class Device;

/// One live-tune message as the device received it, with the time it was decoded.
struct LiveTuneMessage {
    std::int32_t Md = 0;
    std::int32_t Ch = 0;
    std::vector<std::uint8_t> Data;
    std::chrono::steady_clock::time_point At;
};

/// The live-tune messages the device received, in order, for tests to read back: the newest
/// ones, at least the last `keep` (kRecordKeep by default), so that a long run does not grow
/// with every message.
///
/// Threads: Add runs on the simulator's reader thread (under the device lock); the readers run
/// on test threads. `mu_` guards the list and the count; WaitFor sleeps on `cv_` with a bound.
class LiveTuneRecord {
public:
    LiveTuneRecord();
    explicit LiveTuneRecord(std::size_t keep);

    void Add(LiveTuneMessage m);
    /// The messages kept, oldest first.
    std::vector<LiveTuneMessage> Messages() const;
    /// Messages received since the start or the last Clear, kept or not.
    std::size_t Received() const;
    /// Waits until at least `n` messages were received; false after `bound`.
    bool WaitFor(std::size_t n, std::chrono::milliseconds bound) const;
    void Clear();

private:
    const std::size_t keep_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LiveTuneMessage> messages_;  // guarded by mu_
    std::size_t received_ = 0;               // guarded by mu_
};

/// What the device keeps of live tuning: the record, shared so that tests can wait on it
/// without holding the device lock.
struct LiveTuneState {
    std::shared_ptr<LiveTuneRecord> Record = std::make_shared<LiveTuneRecord>();
};

/// Answers live-tune messages (group 65, id 0): records them and answers with the rc of the
/// `LiveTuneRc` fault switch (0 by default).
void RegisterLiveTuneHandlers(Device& device);

}  // namespace ampsim
