#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace amp::tuning {

/// A snapshot of the write-task counters.
struct WriteTaskCounts {
    std::uint32_t requested = 0;  // EQ write requests received
    std::uint32_t succeeded = 0;  // encode-and-send operations that finished
    std::uint32_t failed = 0;     // encode-and-send operations stopped by a device error
    bool operator==(const WriteTaskCounts&) const = default;
};

/// The three counters of parameter writes, kept for the console trace.
///
/// Threads: any gRPC call task counts and reads; `mu_` guards all three, so a trace line
/// always shows one consistent triple.
class WriteTaskCounters {
public:
    void CountRequested() { add(&WriteTaskCounts::requested); }
    void CountSucceeded() { add(&WriteTaskCounts::succeeded); }
    void CountFailed() { add(&WriteTaskCounts::failed); }

    WriteTaskCounts Get() const {
        std::lock_guard lk(mu_);
        return counts_;
    }

private:
    void add(std::uint32_t WriteTaskCounts::*member) {
        std::lock_guard lk(mu_);
        ++(counts_.*member);
    }

    mutable std::mutex mu_;
    WriteTaskCounts counts_;  // guarded by mu_
};

}  // namespace amp::tuning
