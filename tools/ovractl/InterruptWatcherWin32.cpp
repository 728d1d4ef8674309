#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "InterruptWatcher.h"

namespace ovractl {
namespace {

// The console calls the handler on a thread of its own; it only reaches the stop source.
std::atomic<std::stop_source*> g_stop{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::stop_source* stop = g_stop.load();
    if (stop == nullptr) return FALSE;
    if (stop->stop_requested()) std::_Exit(130);
    stop->request_stop();
    return TRUE;
}

}  // namespace

struct InterruptWatcher::Impl {};

InterruptWatcher::InterruptWatcher(std::stop_source& stop) : impl_(std::make_unique<Impl>()) {
    g_stop = &stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatcher::~InterruptWatcher() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_stop = nullptr;
}

}  // namespace ovractl
