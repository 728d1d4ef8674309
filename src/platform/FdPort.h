#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "platform/SerialPort.h"

namespace platform {

/// A SerialPort over a non-blocking file descriptor. Reads and writes wait in poll() on the
/// descriptor and on an eventfd that Close signals, so a blocked call ends at once when the
/// port is closed and nothing spins while idle.
///
/// Threads: one reader, writers serialised by writeMu_, Close from any thread. Close waits
/// until the reader and writer have left the descriptor before it releases it, so the
/// descriptor number is never reused under a running call.
class FdPort : public SerialPort {
public:
    /// `release` frees the descriptor (close(), or the library's own close).
    FdPort(std::string name, int fd, std::function<int(int)> release);
    ~FdPort() override;

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override;
    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override;
    common::Status Close() override;
    const std::string& Name() const override { return name_; }

private:
    std::string name_;
    int fd_;
    int wakeFd_;
    std::function<int(int)> release_;
    std::atomic<bool> closed_{false};
    std::mutex readMu_;      // held by the reader while it uses fd_
    std::mutex writeMu_;     // held by a writer while it uses fd_
    std::mutex closeMu_;     // serialises Close
    bool released_ = false;  // guarded by closeMu_
};

/// Maps an errno of open() to one of the three open failures.
common::Error OpenError(int err);

/// Puts a terminal into raw 8N1 mode at `baud`; false when the speed is not supported.
bool ConfigureRaw(int fd, int baud);

}  // namespace platform
