#pragma once

#include <memory>
#include <stop_token>

namespace ovractl {

/// Turns Ctrl+C into a stop request, which ends a follower or cancels the call in flight; a
/// second Ctrl+C ends the process at once with status 130. Made first in main, before any other
/// thread exists, and kept until the command has returned.
class InterruptWatcher {
public:
    explicit InterruptWatcher(std::stop_source& stop);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ovractl
