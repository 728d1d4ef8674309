#include "platform/PseudoTerminal.h"

namespace platform {

// Windows has no pseudo-terminals: a simulated device inside the program uses a
// MemorySerialLine, and one in a process of its own a COM port pair.
common::Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::Open() {
    return common::Error(common::ErrorKind::Io, "pseudo-terminal: not available on Windows");
}

PseudoTerminal::PseudoTerminal(std::unique_ptr<SerialPort> master, int slaveFd,
                               std::string slavePath)
    : master_(std::move(master)), slaveFd_(slaveFd), slavePath_(std::move(slavePath)) {}

PseudoTerminal::~PseudoTerminal() = default;  // never made on this system

}  // namespace platform
