// The serial port on Windows: a COM port opened for overlapped I/O, so that every read and write
// waits on its own completion event and on the port's close event together, with a time limit.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Win32Error.h"
#include "platform/SerialPort.h"

namespace platform {
namespace {

using common::Error;
using common::ErrorKind;

Error openError(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:  // a COM port held by another program
        case ERROR_SHARING_VIOLATION:
            return Error(ErrorKind::Io, std::string(kPortBusy));
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Error(ErrorKind::Io, std::string(kPortNotFound));
        default:
            return Error(ErrorKind::Io, std::string(kInvalidPort));
    }
}

/// The waits of one call: forever, or the milliseconds left until its deadline.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : forever_(timeout < std::chrono::milliseconds::zero()),
          end_(std::chrono::steady_clock::now() +
               (forever_ ? std::chrono::milliseconds(0) : timeout)) {}
    DWORD Left() const {
        if (forever_) return INFINITE;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        // Whole milliseconds, never INFINITE by accident.
        return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
    }

private:
    bool forever_;
    std::chrono::steady_clock::time_point end_;
};

/// An event handle that closes itself.
class Event {
public:
    Event() : h_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (h_) CloseHandle(h_);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

/// One open COM port.
///
/// Threads: one reader and writers serialised by writeMu_ use the handle at once (overlapped
/// I/O allows that); Close may run on any thread: it sets closeEvent_, which ends the waits of
/// both, and then waits until both have left the handle before it closes it, so a handle value
/// is never reused under a running call.
class Win32SerialPort final : public SerialPort {
public:
    Win32SerialPort(std::string name, HANDLE h) : name_(std::move(name)), h_(h) {}
    ~Win32SerialPort() override { (void)Close(); }
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    bool Ready() const { return closeEvent_.Get() && readEvent_.Get() && writeEvent_.Get(); }

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override {
        std::lock_guard lock(readMu_);
        if (closed_.load()) return closedError();
        if (buf.empty()) return std::size_t{0};
        const Deadline deadline(timeout);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = readEvent_.Get();
            ResetEvent(ov.hEvent);
            DWORD got = 0;
            if (!ReadFile(h_, buf.data(), want, &got, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING) return ioError("read", err);
                auto done = await(ov, deadline, got);
                if (!done.Ok()) return done.Err();
            } else if (!GetOverlappedResult(h_, &ov, &got, FALSE)) {
                return ioError("read", GetLastError());
            }
            if (closed_.load()) return closedError();
            if (got > 0 || deadline.Left() == 0) return std::size_t{got};
            // Nothing was there: wait for the next byte, then read what has come.
            auto arrived = awaitByte(deadline);
            if (!arrived.Ok()) return arrived.Err();
        }
    }

    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
        std::lock_guard lock(writeMu_);
        const Deadline deadline(timeout);
        std::size_t done = 0;
        while (done < data.size()) {
            if (closed_.load()) return closedError();
            OVERLAPPED ov{};
            ov.hEvent = writeEvent_.Get();
            ResetEvent(ov.hEvent);
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 65536));
            DWORD put = 0;
            if (!WriteFile(h_, data.data() + done, chunk, &put, &ov)) {
                const DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING) return ioError("write", err);
                auto waited = await(ov, deadline, put);
                if (!waited.Ok()) return waited.Err();
                if (put == 0 && deadline.Left() == 0)
                    return Error(ErrorKind::Io, "write timed out on " + name_);
            } else if (!GetOverlappedResult(h_, &ov, &put, FALSE)) {
                return ioError("write", GetLastError());
            }
            done += put;
            if (done < data.size() && deadline.Left() == 0)
                return Error(ErrorKind::Io, "write timed out on " + name_);
        }
        return common::Ok();
    }

    common::Status Close() override {
        std::lock_guard closeLock(closeMu_);
        if (released_) return common::Ok();
        closed_.store(true);
        SetEvent(closeEvent_.Get());
        // The reader and the writer see the event and leave; only then is the handle released.
        std::lock_guard readLock(readMu_);
        std::lock_guard writeLock(writeMu_);
        released_ = true;
        if (!CloseHandle(h_)) return ioError("close", GetLastError());
        return common::Ok();
    }

    const std::string& Name() const override { return name_; }

private:
    /// Waits for a pending call to finish, for Close or for the deadline; a call that did not
    /// finish is cancelled and its count taken, so no buffer stays in the system's hands.
    common::Status await(OVERLAPPED& ov, const Deadline& deadline, DWORD& count) {
        HANDLE waits[2] = {ov.hEvent, closeEvent_.Get()};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, deadline.Left());
        if (r != WAIT_OBJECT_0) CancelIoEx(h_, &ov);
        if (!GetOverlappedResult(h_, &ov, &count, TRUE)) {
            const DWORD err = GetLastError();
            if (err != ERROR_OPERATION_ABORTED) return ioError("wait on", err);
            count = 0;
        }
        if (r == WAIT_OBJECT_0 + 1) return closedError();
        if (r == WAIT_FAILED) return ioError("wait on", GetLastError());
        return common::Ok();
    }

    /// Waits until a byte arrives (EV_RXCHAR), for Close or for the deadline. The port keeps an
    /// event that came while nobody waited, so a byte that arrived after the empty read is seen.
    common::Status awaitByte(const Deadline& deadline) {
        OVERLAPPED ov{};
        ov.hEvent = readEvent_.Get();
        ResetEvent(ov.hEvent);
        DWORD events = 0;  // written when the wait completes, before awaitByte returns
        if (WaitCommEvent(h_, &events, &ov)) return common::Ok();
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) return ioError("wait on", err);
        DWORD unused = 0;
        return await(ov, deadline, unused);
    }

    Error closedError() const {
        return Error(ErrorKind::Closed, "serial port " + name_ + " closed");
    }
    Error ioError(const char* what, DWORD code) const {
        if (closed_.load()) return closedError();
        return Error(ErrorKind::Io,
                     std::string("cannot ") + what + " " + name_ + ": " + SystemMessage(code));
    }

    std::string name_;
    HANDLE h_;
    Event closeEvent_;  // set by Close; manual reset, stays set
    Event readEvent_;   // completion of the reader's call
    Event writeEvent_;  // completion of the writer's call
    std::atomic<bool> closed_{false};
    std::mutex readMu_;      // held by the reader while it uses h_
    std::mutex writeMu_;     // held by a writer while it uses h_
    std::mutex closeMu_;     // serialises Close
    bool released_ = false;  // guarded by closeMu_
};

/// "COM7" as the system's device path; "\\.\" is needed from COM10 on and harmless below.
std::string devicePath(const std::string& name) {
    if (name.starts_with("\\\\.\\")) return name;
    return "\\\\.\\" + name;
}

bool configure(HANDLE h, int baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return false;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;  // many USB bridges send nothing while DTR is low
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb)) return false;
    // A read returns at once with what has arrived, nothing included; Read then waits for the
    // next byte with WaitCommEvent(EV_RXCHAR). The setting that makes a read itself wait for its
    // first byte (MAXDWORD, MAXDWORD, n) is taken by Wine as a plain total time-out: there a
    // read returned only once its whole buffer was full, 250 ms a round trip or never on a quiet
    // line. "Return at once" means the same everywhere.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(h, &timeouts)) return false;
    if (!SetCommMask(h, EV_RXCHAR)) return false;
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return true;
}

}  // namespace

common::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name, int baud) {
    if (name.empty()) return openError(ERROR_FILE_NOT_FOUND);
    // No sharing: a second open of the port fails, as on the other systems.
    HANDLE h = CreateFileA(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return openError(GetLastError());
    if (!configure(h, baud)) {
        CloseHandle(h);
        return openError(ERROR_INVALID_PARAMETER);
    }
    auto port = std::make_unique<Win32SerialPort>(name, h);
    if (!port->Ready()) return Error(ErrorKind::Io, "cannot create the events of " + name);
    return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace platform
