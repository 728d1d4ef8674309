#pragma once

// The service in process for the live tuning measurements: the bench rig on an unpaced line
// with no pause between continuation lines, its trace lines silenced, and the watchdog at the
// period asked for. Opens the link on construction.

#include <chrono>

#include "support/ServiceRig.h"

namespace livebench {

inline benchsupport::RigOptions liveOptions(std::chrono::milliseconds watchdogPeriod) {
    benchsupport::RigOptions options;
    options.name = "livetune-bench";
    options.quiet = true;
    options.sim.LinePause = std::chrono::milliseconds(0);
    options.adjustSettings = [watchdogPeriod](amp::AmpSettings& settings) {
        settings.mqttPort = 9;  // nothing listens there: no MQTT traffic during the measurement
        settings.watchdogPeriod = watchdogPeriod;
    };
    return options;
}

struct LiveStack : benchsupport::ServiceRig {
    explicit LiveStack(std::chrono::milliseconds watchdogPeriod = std::chrono::seconds(3))
        : ServiceRig(liveOptions(watchdogPeriod)) {}
};

}  // namespace livebench
