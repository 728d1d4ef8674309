// ovractl: the command-line client of the ovra service.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ovractl/Commands.h"

int main(int argc, char** argv) {
    // Ctrl+C is taken by a thread of its own (sigwait) rather than a handler, so that it may
    // request the stop that ends a follower or cancels the call in flight. Blocked before any
    // other thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // the wake-up that ends the watcher
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::stop_source stop;
    std::thread watcher([&] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0 || sig == SIGUSR1) return;
            // A second Ctrl+C ends at once, whatever is still running.
            if (stop.stop_requested()) _exit(130);
            stop.request_stop();
        }
    });

    const std::vector<std::string> args(argv + 1, argv + argc);
    const int status =
        ovractl::Run(args, std::cout, std::cerr, stop.get_token(), ovractl::StdoutIsTerminal());

    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
    return status;
}
