#pragma once

#include <chrono>
#include <string>

#include "nmserial/Frame.h"

namespace nmserial {

/// Configuration of the serial transport.
struct XportCfg {
    std::string DevPath = "/dev/ttyUSB0";  // the port to open, as GetPortList names it
    int Baud = 115200;
    int Mtu = 512;  // requests may be at most Mtu * 3 / 4 bytes
    /// Carried for the device link; reads wait until data arrives or the port is closed.
    std::chrono::milliseconds ReadTimeout{3000};

    // Timing of the line, parameters so that tests can see it without waiting.
    std::chrono::milliseconds LinePause = kLinePause;  // before each continuation line
    /// How long the receive task rests after the port failed, instead of spinning on a port
    /// that fails at once on every read (an unplugged adapter).
    std::chrono::milliseconds ErrorPause{100};
    /// Bound of one write to the port; a line that stays blocked longer fails the write.
    std::chrono::milliseconds WriteTimeout{2000};
    /// How long RxDlt of a device log session waits for one log frame.
    std::chrono::milliseconds DltTimeout{10000};
};

}  // namespace nmserial
