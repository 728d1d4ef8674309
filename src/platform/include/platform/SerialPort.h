#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace platform {

/// Texts of the open failures; the device link looks for "port busy" in the first.
inline constexpr std::string_view kPortBusy = "Serial port busy";
inline constexpr std::string_view kPortNotFound = "Serial port not found";
inline constexpr std::string_view kInvalidPort = "Invalid serial port";

/// A read that waits until data arrives, Close is called or the port fails.
inline constexpr std::chrono::milliseconds kWaitForever{-1};

/// One open serial line (8 data bits, no parity, one stop bit).
///
/// Threads: one reader and any number of writers may use the port at once; Close may be
/// called from any thread and wakes a blocked Read or Write at once.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    /// Blocks until at least one byte arrived (returns the count), `timeout` passed with
    /// nothing read (returns 0), or the port ended: kind Closed for end of data (the other
    /// side hung up) and for a port closed by Close, kind Io for a read error.
    virtual common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                             std::chrono::milliseconds timeout) = 0;

    /// Writes all bytes; blocks while the line is full, at most `timeout`.
    /// Fails with kind Closed after Close, Io on a write error or when the time ran out.
    virtual common::Status Write(std::span<const std::uint8_t> data,
                                 std::chrono::milliseconds timeout = kWaitForever) = 0;

    /// Closes the port; later calls fail with kind Closed. A second Close does nothing.
    virtual common::Status Close() = 0;

    virtual const std::string& Name() const = 0;
};

/// Opens `name` at `baud` baud, 8N1, raw, no flow control, held exclusively (a second open
/// of the same port fails with "Serial port busy"). Pseudo-terminals are opened through
/// termios; other ports through libserialport. Errors (kind Io): kPortBusy, kPortNotFound,
/// kInvalidPort.
common::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name, int baud);

/// Opens a terminal device through termios directly (used for pseudo-terminals).
common::Result<std::unique_ptr<SerialPort>> OpenTermiosPort(const std::string& name, int baud);

/// Opens a serial device through libserialport (USB adapters, built-in ports).
common::Result<std::unique_ptr<SerialPort>> OpenLibSerialPort(const std::string& name, int baud);

}  // namespace platform
