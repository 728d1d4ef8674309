#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>

#include "nmserial/SerialXport.h"
#include "nmtcp/ClientManager.h"
#include "platform/PortList.h"

namespace amp::link {

/// Where the device link writes its log and finds its ports, and its timing. The service uses
/// the defaults; tests point them at temporary files, free ports, pseudo-terminals and shorter
/// times.
struct LinkSettings {
    std::filesystem::path logFile = "./swdl.log";
    std::ostream* console = nullptr;  // the device logger's console output; nullptr: stdout

    /// Where the serial transport gets its port list; the system's USB serial ports when empty.
    std::shared_ptr<platform::PortLister> portLister;
    /// How the serial transport opens a port; the system's opener when empty.
    nmserial::PortOpener portOpener;
    /// The TCP side of the device log relay.
    nmtcp::ListenOptions dltListen;

    std::chrono::milliseconds deviceCheckTimeout{2000};  // one try of the identity check
    std::chrono::milliseconds watchdogPeriod{3000};      // between checks of a healthy link
    std::chrono::milliseconds watchdogRetry{1000};       // between checks after a failure
    std::chrono::milliseconds dltErrorPause{2000};       // after a failed device log read
    /// Called by the watchdog after each of its checks with the number of failed checks in a
    /// row, before it decides whether to close the link; nothing by default. A test point:
    /// tests act at that moment, where the link could otherwise only be caught by timing.
    std::function<void(int failedChecks)> watchdogChecked;
};

}  // namespace amp::link
