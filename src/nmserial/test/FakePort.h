/*
 * Replaces a serial port in memory: reads are served from a queue of strings, writes are gathered
 * in one string, and either can be made to fail. Timeouts are ignored, so no call waits. The
 * script has no lock; set it before another thread starts reading.
 */
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "platform/SerialPort.h"

namespace nmserial::testing {

/// A port that hands out scripted chunks, then ends its input (or fails with `endError`).
class FakePort : public platform::SerialPort {
public:
    std::deque<std::string> chunks;
    std::optional<common::Error> endError;  // after the chunks; end of data when empty
    std::string written;
    std::optional<common::Error> writeError;
    std::atomic<int> reads{0};

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds) override {
        ++reads;
        if (chunks.empty()) {
            if (endError) return *endError;
            return common::Error(common::ErrorKind::Closed, "EOF");
        }
        // One read never spans two chunks, and a chunk larger than buf stays in front with its
        // rest: 5 bytes read into a buffer of 3 give 3, then 2.
        std::string& c = chunks.front();
        std::size_t n = std::min(buf.size(), c.size());
        std::copy_n(c.begin(), n, buf.begin());
        c.erase(0, n);
        if (c.empty()) chunks.pop_front();
        return n;
    }
    common::Status Write(std::span<const std::uint8_t> data, std::chrono::milliseconds) override {
        if (writeError) return *writeError;
        written.append(data.begin(), data.end());
        return common::Ok();
    }
    common::Status Close() override { return common::Ok(); }
    const std::string& Name() const override { return name_; }

private:
    std::string name_ = "fake";
};

}  // namespace nmserial::testing
