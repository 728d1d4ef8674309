#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "nmserial/SerialXport.h"
#include "nmtcp/ClientManager.h"
#include "platform/PortList.h"
#include "platform/TextEncoding.h"

namespace amp {

/// Where the device link object writes, connects and finds its ports, and the timing of the
/// link. The service uses the defaults; tests point them at temporary files, free ports,
/// pseudo-terminals and shorter times.
struct AmpSettings {
    std::filesystem::path logFile = "./swdl.log";
    std::string mqttHost = "127.0.0.1";
    std::uint16_t mqttPort = 1883;
    std::ostream* console = nullptr;  // the device logger's console output; nullptr: stdout

    /// Where the serial transport gets its port list; the system's USB serial ports by default.
    std::shared_ptr<platform::PortLister> portLister;
    /// How the serial transport opens a port; the system's opener by default.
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

    /// Where a preset call keeps the last parameter set it read.
    std::filesystem::path defaultEqFile = "DefaultEQ.hex";
    /// The encoding of preset names on the device; GB18030 by default.
    std::shared_ptr<const platform::TextEncoding> presetNameEncoding;
};

/// `settings` with every default that was left empty filled in: the system's port lister and
/// opener, the GB18030 name encoding.
AmpSettings CompleteSettings(AmpSettings settings);

}  // namespace amp
