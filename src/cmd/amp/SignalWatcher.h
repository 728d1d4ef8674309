#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cmd::amp {

/// Waits for the user's interrupt (Ctrl+C) in a task of its own and reports it once by the
/// signal's name ("interrupt"). The platform's implementation is chosen at build time.
class SignalWatcher {
public:
    virtual ~SignalWatcher() = default;
    /// Starts the watching task; `onSignal` runs in that task with the signal's name.
    virtual void Start(std::function<void(std::string)> onSignal) = 0;
};

/// Must be called at the very start of main, before any other thread exists, so that the
/// interrupt reaches the watcher and no other thread.
std::unique_ptr<SignalWatcher> NewSignalWatcher();

}  // namespace cmd::amp
