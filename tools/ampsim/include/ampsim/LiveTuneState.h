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

/// Every live-tune message the device received, in order, for tests to read back.
///
/// Threads: Add runs on the simulator's reader thread (under the device lock); the readers run
/// on test threads. `mu_` guards the list; WaitFor sleeps on `cv_` with a bound.
class LiveTuneRecord {
public:
    void Add(LiveTuneMessage m);
    std::vector<LiveTuneMessage> Messages() const;
    /// Waits until at least `n` messages were received; false after `bound`.
    bool WaitFor(std::size_t n, std::chrono::milliseconds bound) const;
    void Clear();

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LiveTuneMessage> messages_;  // guarded by mu_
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
