// Windows has no interrupt signal: Ctrl+C and Ctrl+Break reach a console program as control
// events, delivered by the system on a thread of its own to the handlers registered with
// SetConsoleCtrlHandler.
#include <windows.h>

#include <thread>

#include "SignalWatcher.h"

namespace cmd::amp {
namespace {

// The handler is a plain function, so the event it sets is process-wide. Manual reset: once
// set it stays set, so an interrupt that comes before Start is not lost.
HANDLE interruptEvent() {
    static HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, log-off
    SetEvent(interruptEvent());
    return TRUE;  // handled: the process goes on until the service ends itself
}

// The handler only sets an event; the watching thread waits for it and runs the callback, so
// no work is done on the system's thread.
class Win32SignalWatcher final : public SignalWatcher {
public:
    Win32SignalWatcher() {
        interruptEvent();
        // A program started in a new process group inherits Ctrl+C ignored: the service must
        // stay stoppable.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }

    void Start(std::function<void(std::string)> onSignal) override {
        std::thread([onSignal = std::move(onSignal)] {
            if (WaitForSingleObject(interruptEvent(), INFINITE) == WAIT_OBJECT_0)
                onSignal("interrupt");
        }).detach();  // lives until the process ends
    }
};

}  // namespace

std::unique_ptr<SignalWatcher> NewSignalWatcher() { return std::make_unique<Win32SignalWatcher>(); }

}  // namespace cmd::amp
