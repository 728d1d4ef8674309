/*
 * Opens a terminal by its path, locks it, puts it into raw mode and hands it to an FdPort.
 * OpenSerialPort picks between this way and libserialport.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "FdPort.h"
#include "platform/SerialPort.h"

namespace platform {

common::Result<std::unique_ptr<SerialPort>> OpenTermiosPort(const std::string& name, int baud) {
    // O_NONBLOCK also keeps open() from waiting for a carrier signal; O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return OpenError(errno);
    // An advisory lock keeps two programs off one port, also for root (unlike TIOCEXCL).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return OpenError(err == EWOULDBLOCK ? EBUSY : err);
    }
    if (!::isatty(fd) || !ConfigureRaw(fd, baud)) {
        ::close(fd);
        return OpenError(EINVAL);
    }
    return std::unique_ptr<SerialPort>(std::make_unique<FdPort>(name, fd, [](int f) {
        ::flock(f, LOCK_UN);
        return ::close(f);
    }));
}

common::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name, int baud) {
    char resolved[4096];
    // Resolving links first lets a link to /dev/pts/3 be recognised, and a missing path fails here
    // with its errno.
    if (::realpath(name.c_str(), resolved) == nullptr) return OpenError(errno);
    // libserialport cannot open pseudo-terminals; termios serves them.
    if (std::string_view(resolved).starts_with("/dev/pts/")) return OpenTermiosPort(name, baud);
    return OpenLibSerialPort(name, baud);
}

}  // namespace platform
