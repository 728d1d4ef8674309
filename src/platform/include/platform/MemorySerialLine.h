#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/Result.h"
#include "platform/SerialPort.h"

namespace platform {

/// A serial line made in memory, for a simulated device inside the program on every system:
/// the device's end lives as long as the line; the host's end is opened by the line's name,
/// closed and opened again, by one holder at a time, like the port of a USB serial adapter with
/// the device at its far side. Both ends behave as the system's ports do: blocking reads with a
/// time-out, writes that wait while the line is full, Close waking a blocked call.
///
/// Bytes pass in order, each direction buffered up to `capacity` bytes. What the device sends
/// while no host holds the port is lost, as on a cable nobody listens to; what the host sent
/// stays readable for the device after the host closes. Once the device's end is closed (the
/// cable pulled), the host reads what was still under way and then end of data (kind Closed),
/// its writes fail, and the port can no longer be opened.
///
/// Threads: each end takes one reader and any number of writers at once; any thread may open
/// the host's end and close either end. One lock and one condition variable serve both ends.
class MemorySerialLine {
public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    static std::shared_ptr<MemorySerialLine> Create(std::string name,
                                                    std::size_t capacity = kDefaultCapacity);
    ~MemorySerialLine();
    MemorySerialLine(const MemorySerialLine&) = delete;
    MemorySerialLine& operator=(const MemorySerialLine&) = delete;

    /// The name a host opens it by, e.g. "SIM1".
    const std::string& Name() const { return name_; }

    /// The device's end; valid as long as the line.
    SerialPort& DeviceEnd() { return *device_; }

    /// Opens the host's end; the port stays held until the returned port is closed or
    /// destroyed. Never blocks. Errors (kind Io): kPortBusy while another holder has it open,
    /// kPortNotFound once the device's end is closed.
    common::Result<std::unique_ptr<SerialPort>> OpenHostEnd();

    struct State;

private:
    MemorySerialLine(std::string name, std::size_t capacity);

    std::string name_;
    std::shared_ptr<State> state_;  // shared with the host ends handed out
    std::unique_ptr<SerialPort> device_;
};

}  // namespace platform
