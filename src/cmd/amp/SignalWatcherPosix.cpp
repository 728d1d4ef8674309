#include <pthread.h>

#include <csignal>
#include <thread>

#include "SignalWatcher.h"

namespace cmd::amp {
namespace {

// Blocks SIGINT in every thread (the mask is inherited) and takes it with sigwait in one
// dedicated thread, so no code runs in signal context.
class PosixSignalWatcher final : public SignalWatcher {
public:
    PosixSignalWatcher() {
        // A program started in the background by a shell inherits SIGINT ignored, and an
        // ignored signal never reaches sigwait: the service must stay stoppable.
        std::signal(SIGINT, SIG_DFL);
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }

    void Start(std::function<void(std::string)> onSignal) override {
        std::thread([set = set_, onSignal = std::move(onSignal)] {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) onSignal("interrupt");
        }).detach();  // lives until the process ends
    }

private:
    sigset_t set_{};
};

}  // namespace

std::unique_ptr<SignalWatcher> NewSignalWatcher() { return std::make_unique<PosixSignalWatcher>(); }

}  // namespace cmd::amp
