#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "InterruptWatcher.h"

namespace ovractl {

// Threads: Ctrl+C is taken by a thread of its own (sigwait) rather than a handler, so that it
// may request the stop. The signals are blocked before any other thread starts, so that every
// thread inherits the mask.
struct InterruptWatcher::Impl {
    sigset_t signals{};
    std::thread watcher;
};

InterruptWatcher::InterruptWatcher(std::stop_source& stop) : impl_(std::make_unique<Impl>()) {
    sigemptyset(&impl_->signals);
    sigaddset(&impl_->signals, SIGINT);
    sigaddset(&impl_->signals, SIGTERM);
    sigaddset(&impl_->signals, SIGUSR1);  // the wake-up that ends the watcher
    pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
    impl_->watcher = std::thread([this, &stop] {
        for (;;) {
            int sig = 0;
            if (sigwait(&impl_->signals, &sig) != 0 || sig == SIGUSR1) return;
            if (stop.stop_requested()) _exit(130);
            stop.request_stop();
        }
    });
}

InterruptWatcher::~InterruptWatcher() {
    pthread_kill(impl_->watcher.native_handle(), SIGUSR1);
    impl_->watcher.join();
}

}  // namespace ovractl
