/*
 * Implements the port that the openers wrap around a configured descriptor, plus the errno mapping
 * and raw-mode set-up they share. Read waits first and then reads, while Write tries first and
 * waits only when the descriptor is full. Close sets closed_, signals wakeFd_ and then takes both
 * I/O locks, so release_ runs after any running call has returned. That order matters: taking the
 * locks first would wait for a blocked call that nothing wakes.
 */
#include "FdPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

using common::Error;
using common::ErrorKind;

namespace {

Error closedError() { return Error(ErrorKind::Closed, "Port has been closed"); }

Error ioError(const char* what, int err) {
    return Error(ErrorKind::Io, std::string(what) + ": " + std::strerror(err));
}

// Fits a timeout into poll()'s int: any negative value becomes -1, which waits without limit, and
// 3,000,000,000 ms is cut to 2,147,483,647.
int pollTimeout(std::chrono::milliseconds t) {
    if (t.count() < 0) return -1;
    return t.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(t.count());
}

}  // namespace

FdPort::FdPort(std::string name, int fd, std::function<int(int)> release)
    : name_(std::move(name)),
      fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      release_(std::move(release)) {
    // Without O_NONBLOCK a large write could block inside write(), where neither the deadline nor
    // the wake-up reaches it.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdPort::~FdPort() {
    (void)Close();
    // Closed last, since a call still in poll() uses it until Close has waited for that call.
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

common::Result<std::size_t> FdPort::Read(std::span<std::uint8_t> buf,
                                         std::chrono::milliseconds timeout) {
    std::lock_guard lk(readMu_);
    if (closed_) return closedError();
    if (buf.empty()) return std::size_t{0};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, pollTimeout(timeout));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ioError("poll", errno);
        }
        // Closing wins over a time-out and over bytes that are ready, so this check comes first.
        if (closed_ || (fds[1].revents & POLLIN)) return closedError();
        // Zero bytes means the time-out passed; the end of data is a Closed error instead, so
        // callers can tell them apart.
        if (n == 0) return std::size_t{0};
        ssize_t got = ::read(fd_, buf.data(), buf.size());
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) return Error(ErrorKind::Closed, "EOF");
        if (errno == EAGAIN || errno == EINTR) continue;
        // A pseudo-terminal reports a closed other side as EIO: that is the end of data.
        if (errno == EIO && (fds[0].revents & POLLHUP)) return Error(ErrorKind::Closed, "EOF");
        return ioError("read", errno);
    }
}

common::Status FdPort::Write(std::span<const std::uint8_t> data,
                             std::chrono::milliseconds timeout) {
    std::lock_guard lk(writeMu_);
    // With a negative timeout this value is never used, because the check below skips the
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
        if (closed_) return closedError();
        ssize_t put = ::write(fd_, data.data(), data.size());
        if (put > 0) {
            // A partial write moves the window on: if 60 of 100 bytes go out, the next pass offers
            // the other 40.
            data = data.subspan(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) return ioError("write", errno);
        std::chrono::milliseconds left = kWaitForever;
        if (timeout.count() >= 0) {
            // The cast drops fractions, so less than 1 ms left counts as timed out. The deadline
            // covers the whole call, not each wait.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error(ErrorKind::Io, "write: timed out");
        }
        // A wake-up only ends the wait; the closed_ check at the top of the loop then returns the
        // error.
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, pollTimeout(left)) < 0 && errno != EINTR) return ioError("poll", errno);
        if (fds[0].revents & (POLLERR | POLLNVAL)) return ioError("write", EIO);
    }
    return common::Ok();
}

common::Status FdPort::Close() {
    std::lock_guard closeLk(closeMu_);
    if (released_) return common::Ok();
    closed_ = true;
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and also ends a poll() that starts after
    // this write.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    // Wait for a running read or write to leave the descriptor; the wake-up makes that quick.
    std::scoped_lock lk(readMu_, writeMu_);
    // Set before release_ runs, so a failed release is reported once and never tried again on the
    // same descriptor number.
    released_ = true;
    if (release_(fd_) != 0) return ioError("close", errno);
    return common::Ok();
}

Error OpenError(int err) {
    switch (err) {
        case EBUSY:
        case EWOULDBLOCK:
            return Error(ErrorKind::Io, std::string(kPortBusy));
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return Error(ErrorKind::Io, std::string(kPortNotFound));
        default:
            return Error(ErrorKind::Io, std::string(kInvalidPort));
    }
}

namespace {

speed_t speedOf(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        // B0 marks an unsupported speed, which ConfigureRaw turns into false before it touches the
        // terminal.
        default:
            return B0;
    }
}

}  // namespace

bool ConfigureRaw(int fd, int baud) {
    speed_t speed = speedOf(baud);
    if (speed == B0) return false;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN at 1 an empty line gives a non-blocking read EAGAIN; a plain 0 would look like the
    // end of data to Read.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace platform
