#include "BackPressure.h"

#include "Connection.h"

namespace mqtt {

BackPressure::BackPressure(Connection& owner, asio::io_context& io, const Limits& limits)
    : owner_(owner), limits_(limits), holdTimer_(io), stallTimer_(io) {}

void BackPressure::Update(const Backlog& b) {
    backlog_ = b;
    if (!congested_) {
        if (b.unsentCost <= limits_.maxUnsent && b.queued < limits_.maxQueued &&
            b.queuedBytes < limits_.maxQueuedBytes) {
            return;
        }
        congested_ = true;
        lagging_ = false;
        ++epoch_;
        armHoldCheck();
        armStallCheck(Clock::now() + limits_.stalled);
        return;
    }
    if (b.unsentCost > limits_.maxUnsent / 2 || b.queued > limits_.maxQueued / 2 ||
        b.queuedBytes > limits_.maxQueuedBytes / 2) {
        return;
    }
    congested_ = false;
    lagging_ = false;
    ++epoch_;
    holdTimer_.cancel();
    stallTimer_.cancel();
    Release();
}

void BackPressure::HoldBack(Connection& publisher, bool qos0) {
    if (!congested_ || (qos0 && lagging_)) return;
    auto& p = publisher.Pressure();
    if (p.blockedBy_.insert(this).second) waiters_.push_back(publisher.weak_from_this());
}

void BackPressure::Release() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (const auto& w : waiters) {
        if (auto c = w.lock()) {
            c->Pressure().blockedBy_.erase(this);
            c->Resume();
        }
    }
}

void BackPressure::Stop() {
    ++epoch_;
    holdTimer_.cancel();
    stallTimer_.cancel();
    Release();
}

void BackPressure::armHoldCheck() {
    written_ = 0;
    const auto epoch = epoch_;
    holdTimer_.expires_after(limits_.maxHold);
    holdTimer_.async_wait(
        [self = owner_.shared_from_this(), this, epoch](const std::error_code& ec) {
            if (!ec) onHoldCheck(epoch);
        });
}

void BackPressure::onHoldCheck(std::uint64_t epoch) {
    if (epoch != epoch_ || !congested_) return;
    // A reader that drains, if in bursts, keeps its publishers waiting for it; a few bytes now
    // and then (what the kernel still takes from a peer that reads nothing) are not draining.
    if (written_ >= limits_.maxUnsent / 256) {
        armHoldCheck();
        return;
    }
    // It loses its QoS 0 excess from now on instead of holding its publishers back. QoS 1/2
    // publishers are held again by their next message to it.
    lagging_ = true;
    Release();
    owner_.Resume();
}

void BackPressure::armStallCheck(Clock::time_point at) {
    const auto epoch = epoch_;
    stallTimer_.expires_at(at);
    stallTimer_.async_wait(
        [self = owner_.shared_from_this(), this, epoch](const std::error_code& ec) {
            if (!ec) onStallCheck(epoch);
        });
}

void BackPressure::onStallCheck(std::uint64_t epoch) {
    if (epoch != epoch_ || !congested_) return;
    // A client that lags and holds no more than the bound loses its QoS 0 excess, which keeps
    // it there: slow, but not a reason to close it.
    if (lagging_ && backlog_.unsentCost <= limits_.maxUnsent &&
        backlog_.queued < limits_.maxQueued && backlog_.queuedBytes < limits_.maxQueuedBytes) {
        armStallCheck(Clock::now() + limits_.stalled);
        return;
    }
    owner_.OnStalled();
}

}  // namespace mqtt
