#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/Result.h"
#include "platform/SerialPort.h"

namespace nmserial {

/// Splits a port's input into lines at line feed, removing one carriage return before it.
///
/// Threads: used by the receive task alone.
class LineReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;

    /// `readSlice` bounds each wait of the port; a slice that passes without data is simply
    /// waited again (Close of the port ends the wait at once).
    explicit LineReader(platform::SerialPort& port,
                        std::chrono::milliseconds readSlice = platform::kWaitForever)
        : port_(port), readSlice_(readSlice) {}

    /// Blocks until a whole line is read. Errors: kind Closed when the input ended (the port
    /// hung up or was closed); kind Io for a read error or a line longer than kMaxLine. After
    /// a failure every further call returns the same error at once.
    common::Result<std::vector<std::uint8_t>> Next();

private:
    platform::SerialPort& port_;
    std::chrono::milliseconds readSlice_;
    std::vector<std::uint8_t> pending_;  // bytes read but not yet handed out
    std::size_t scanned_ = 0;            // pending_ bytes known to hold no line feed
    std::optional<common::Error> failed_;
};

}  // namespace nmserial
