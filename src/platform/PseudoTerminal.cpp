/*
 * Makes a pseudo-terminal pair whose master end is served by an FdPort, while the slave end is set
 * to raw mode and kept open. Each failure in Open closes the descriptors opened so far. After that
 * the master belongs to the FdPort and the slave to the PseudoTerminal.
 */
#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FdPort.h"

namespace platform {

namespace {

common::Error ptyError(const char* what) {
    return common::Error(common::ErrorKind::Io,
                         std::string("pseudo-terminal: ") + what + ": " + std::strerror(errno));
}

}  // namespace

common::Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::Open() {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return ptyError("posix_openpt");
    char path[256];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, path, sizeof path) != 0) {
        // Built before close(), because ptyError reads errno and close() may change it.
        auto err = ptyError("set-up");
        ::close(master);
        return err;
    }
    int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode on the slave side: no echo back to the master, no line editing, no CR/LF mapping.
    if (slave < 0 || !ConfigureRaw(slave, 115200)) {
        auto err = ptyError("slave");
        if (slave >= 0) ::close(slave);
        ::close(master);
        return err;
    }
    auto port = std::make_unique<FdPort>(std::string("pty-master"), master, ::close);
    // Holding the slave open keeps the master from seeing a hang-up when another program opens the
    // path and closes it again.
    return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(std::move(port), slave, path));
}

PseudoTerminal::PseudoTerminal(std::unique_ptr<SerialPort> master, int slaveFd,
                               std::string slavePath)
    : master_(std::move(master)), slaveFd_(slaveFd), slavePath_(std::move(slavePath)) {}

PseudoTerminal::~PseudoTerminal() {
    (void)master_->Close();
    ::close(slaveFd_);
}

}  // namespace platform
