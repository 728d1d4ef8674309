#include "platform/MemorySerialLine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

namespace platform {

using common::Error;
using common::ErrorKind;
using Clock = std::chrono::steady_clock;

namespace {

Error closedError() { return Error(ErrorKind::Closed, "Port has been closed"); }

// The deadline of a call, or none for kWaitForever.
std::optional<Clock::time_point> deadlineOf(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return std::nullopt;
    return Clock::now() + timeout;
}

}  // namespace

// Both directions of the line and who holds its ends.
struct MemorySerialLine::State {
    explicit State(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable cv;         // any change below: bytes, room, an end opened or closed
    std::deque<std::uint8_t> toDevice;  // guarded by mu
    std::deque<std::uint8_t> toHost;    // guarded by mu
    bool deviceClosed = false;          // guarded by mu
    std::uint64_t hostHolder = 0;       // guarded by mu: the open host end's number, 0: none
    std::uint64_t lastHolder = 0;       // guarded by mu

    // Waits under `lk` until `ready` holds or the deadline passes; false on the deadline.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lk, const std::optional<Clock::time_point>& deadline,
                 Pred ready) {
        if (!deadline) {
            cv.wait(lk, ready);
            return true;
        }
        return cv.wait_until(lk, *deadline, ready);
    }

    // Moves what is queued into `buf`; the caller holds the lock and the queue is not empty.
    std::size_t take(std::deque<std::uint8_t>& q, std::span<std::uint8_t> buf) {
        const std::size_t n = std::min(buf.size(), q.size());
        std::copy_n(q.begin(), n, buf.begin());
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        cv.notify_all();  // room for a waiting writer
        return n;
    }

    // Appends as much of `data` as fits; returns what is left. The caller holds the lock.
    std::span<const std::uint8_t> put(std::deque<std::uint8_t>& q,
                                      std::span<const std::uint8_t> data) {
        const std::size_t n = std::min(data.size(), capacity - q.size());
        if (n == 0) return data;
        q.insert(q.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        cv.notify_all();  // bytes for a waiting reader
        return data.subspan(n);
    }
};

namespace {

// The device's end: it reads what the host sent, and its bytes reach the host only while the
// host's end is open.
class DeviceSide final : public SerialPort {
public:
    DeviceSide(std::shared_ptr<MemorySerialLine::State> st, std::string name)
        : st_(std::move(st)), name_(std::move(name)) {}
    ~DeviceSide() override { (void)Close(); }

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override {
        auto& s = *st_;
        const auto deadline = deadlineOf(timeout);
        std::unique_lock lk(s.mu);
        if (s.deviceClosed) return closedError();
        if (buf.empty()) return std::size_t{0};
        if (!s.waitFor(lk, deadline, [&] { return s.deviceClosed || !s.toDevice.empty(); }))
            return std::size_t{0};
        if (s.deviceClosed) return closedError();
        return s.take(s.toDevice, buf);
    }

    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
        auto& s = *st_;
        const auto deadline = deadlineOf(timeout);
        std::unique_lock lk(s.mu);
        const std::uint64_t holder = s.hostHolder;
        while (!data.empty()) {
            if (s.deviceClosed) return closedError();
            // Nobody holds the port (or its holder closed it meanwhile): the rest is lost.
            if (holder == 0 || s.hostHolder != holder) return common::Ok();
            data = s.put(s.toHost, data);
            if (data.empty()) break;
            const bool woke = s.waitFor(lk, deadline, [&] {
                return s.deviceClosed || s.hostHolder != holder || s.toHost.size() < s.capacity;
            });
            if (!woke) return Error(ErrorKind::Io, "write: timed out");
        }
        return common::Ok();
    }

    common::Status Close() override {
        {
            std::lock_guard lk(st_->mu);
            st_->deviceClosed = true;
        }
        st_->cv.notify_all();
        return common::Ok();
    }

    const std::string& Name() const override { return name_; }

private:
    std::shared_ptr<MemorySerialLine::State> st_;
    std::string name_;
};

// One opening of the host's end; it is closed once the line holds another opening or none.
class HostSide final : public SerialPort {
public:
    HostSide(std::shared_ptr<MemorySerialLine::State> st, std::uint64_t holder, std::string name)
        : st_(std::move(st)), holder_(holder), name_(std::move(name)) {}
    ~HostSide() override { (void)Close(); }

    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override {
        auto& s = *st_;
        const auto deadline = deadlineOf(timeout);
        std::unique_lock lk(s.mu);
        if (!open()) return closedError();
        if (buf.empty()) return std::size_t{0};
        s.waitFor(lk, deadline, [&] { return !open() || !s.toHost.empty() || s.deviceClosed; });
        if (!open()) return closedError();
        if (!s.toHost.empty()) return s.take(s.toHost, buf);
        // What the device sent before its end closed is read first; then the line has hung up.
        if (s.deviceClosed) return Error(ErrorKind::Closed, "EOF");
        return std::size_t{0};  // the time-out passed
    }

    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
        auto& s = *st_;
        const auto deadline = deadlineOf(timeout);
        std::unique_lock lk(s.mu);
        while (!data.empty()) {
            if (!open()) return closedError();
            if (s.deviceClosed) return Error(ErrorKind::Io, "write: the device's end is closed");
            data = s.put(s.toDevice, data);
            if (data.empty()) break;
            const bool woke = s.waitFor(lk, deadline, [&] {
                return !open() || s.deviceClosed || s.toDevice.size() < s.capacity;
            });
            if (!woke) return Error(ErrorKind::Io, "write: timed out");
        }
        return common::Ok();
    }

    common::Status Close() override {
        {
            std::lock_guard lk(st_->mu);
            if (!open()) return common::Ok();
            st_->hostHolder = 0;
            // Bytes under way to a port nobody holds are lost; the next holder starts afresh.
            st_->toHost.clear();
        }
        st_->cv.notify_all();
        return common::Ok();
    }

    const std::string& Name() const override { return name_; }

private:
    bool open() const { return st_->hostHolder == holder_; }  // under st_->mu

    std::shared_ptr<MemorySerialLine::State> st_;
    const std::uint64_t holder_;
    std::string name_;
};

}  // namespace

std::shared_ptr<MemorySerialLine> MemorySerialLine::Create(std::string name, std::size_t capacity) {
    return std::shared_ptr<MemorySerialLine>(new MemorySerialLine(std::move(name), capacity));
}

MemorySerialLine::MemorySerialLine(std::string name, std::size_t capacity)
    : name_(std::move(name)),
      state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))),
      device_(std::make_unique<DeviceSide>(state_, name_)) {}

MemorySerialLine::~MemorySerialLine() = default;

common::Result<std::unique_ptr<SerialPort>> MemorySerialLine::OpenHostEnd() {
    std::lock_guard lk(state_->mu);
    if (state_->deviceClosed) return Error(ErrorKind::Io, std::string(kPortNotFound));
    if (state_->hostHolder != 0) return Error(ErrorKind::Io, std::string(kPortBusy));
    state_->hostHolder = ++state_->lastHolder;
    return std::unique_ptr<SerialPort>(
        std::make_unique<HostSide>(state_, state_->hostHolder, name_));
}

}  // namespace platform
