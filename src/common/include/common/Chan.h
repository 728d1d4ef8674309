#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/Result.h"

namespace common {

/// A bounded queue with close, deadlines and stop tokens: the hand-over between tasks.
///
/// Threads: any number of producers and consumers. Push blocks while full; TryPush never
/// blocks (for reader threads that must not wait on a consumer). Pop waits until an item,
/// the deadline, a stop request or Close; after Close the remaining items are still handed out.
template <class T>
class Chan {
public:
    using Clock = std::chrono::steady_clock;

    explicit Chan(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    /// Blocks while full. Fails with Closed after Close, Cancelled on a stop request.
    Status Push(T item, std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        if (!notFull_.wait(lk, stop, [&] { return closed_ || q_.size() < cap_; }))
            return Error(ErrorKind::Cancelled, "Cancelled");
        if (closed_) return Error(ErrorKind::Closed, "Channel closed");
        q_.push_back(std::move(item));
        notEmpty_.notify_one();
        return Ok();
    }

    /// Never blocks; false when full or closed.
    bool TryPush(T item) {
        std::lock_guard lk(mu_);
        if (closed_ || q_.size() >= cap_) return false;
        q_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    /// Waits until an item arrives, the deadline passes (Timeout), a stop is requested
    /// (Cancelled) or the queue is closed and empty (Closed).
    Result<T> PopUntil(Clock::time_point deadline, std::stop_token stop = {}) {
        std::unique_lock lk(mu_);
        if (!notEmpty_.wait_until(lk, stop, deadline, [&] { return closed_ || !q_.empty(); })) {
            if (stop.stop_requested())
                return Result<T>::Failure(Error(ErrorKind::Cancelled, "Cancelled"));
            return Result<T>::Failure(Error(ErrorKind::Timeout, "Timeout"));
        }
        return takeLocked();
    }

    Result<T> PopFor(Clock::duration timeout, std::stop_token stop = {}) {
        return PopUntil(Clock::now() + timeout, stop);
    }

    /// Waits without a deadline, bounded only by Close or a stop request.
    Result<T> Pop(std::stop_token stop) {
        std::unique_lock lk(mu_);
        if (!notEmpty_.wait(lk, stop, [&] { return closed_ || !q_.empty(); }))
            return Result<T>::Failure(Error(ErrorKind::Cancelled, "Cancelled"));
        return takeLocked();
    }

    /// Never blocks.
    std::optional<T> TryPop() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        T item = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return item;
    }

    /// Wakes every waiter; later pushes fail, pops drain what is left.
    void Close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

private:
    Result<T> takeLocked() {
        if (q_.empty()) return Result<T>::Failure(Error(ErrorKind::Closed, "Channel closed"));
        T item = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return item;
    }

    mutable std::mutex mu_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> q_;  // guarded by mu_
    const std::size_t cap_;
    bool closed_ = false;  // guarded by mu_
};

}  // namespace common
