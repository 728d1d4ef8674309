#pragma once

#include <memory>
#include <string>

#include "common/Result.h"
#include "platform/SerialPort.h"

namespace platform {

/// A pseudo-terminal pair in raw mode (POSIX; on Windows Open fails): the master side as a
/// SerialPort, the slave side as a path that OpenSerialPort accepts. It keeps a handle of its own
/// on the slave side, so that the master survives the slave being closed and opened again by
/// someone else.
class PseudoTerminal {
public:
    /// Fails with kind Io when the system has no free pseudo-terminal.
    static common::Result<std::unique_ptr<PseudoTerminal>> Open();

    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    /// The path of the slave side, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return slavePath_; }
    /// The master side; the device role reads and writes here.
    SerialPort& Master() { return *master_; }

private:
    PseudoTerminal(std::unique_ptr<SerialPort> master, int slaveFd, std::string slavePath);

    std::unique_ptr<SerialPort> master_;
    int slaveFd_;
    std::string slavePath_;
};

}  // namespace platform
