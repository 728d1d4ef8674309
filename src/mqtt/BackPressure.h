#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace mqtt {

class Connection;

/// The back-pressure of one connection on the connections that publish to it, and of others on
/// it as a publisher.
///
/// As a reader: the connection is congested while what waits to be written to it costs more
/// than the unsent bound, or its session holds as many QoS 1/2 messages or bytes as it may,
/// until all are down to half. While congested, every connection that hands it a message is
/// not read from (the owner asks HoldBack) until it is no longer congested: TCP then slows
/// those clients to the pace of the reader, the reader itself included when it publishes to
/// itself. A QoS 0 publisher is held only while the reader drains: a reader that takes less
/// than a 256th of the unsent bound within maxHold lags, lets its QoS 0 publishers go and loses
/// the QoS 0 messages that do not fit under the unsent bound until it is back to half. While it
/// keeps up, one packet of the largest size fits on top of the bound. A reader congested for
/// `stalled` has stopped reading and is closed, unless it lags and holds no more than its bounds:
/// it loses its QoS 0 excess.
///
/// Threads: the broker thread only. The owner's timers run on its event loop.
class BackPressure {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t maxUnsent = 0;       // cost of unwritten packets (FrameCost)
        std::size_t maxUnsentQos0 = 0;   // for QoS 0 to a reader that keeps up
        std::size_t maxQueued = 0;       // QoS 1/2 messages waiting for the window
        std::size_t maxQueuedBytes = 0;  // bytes of the session's QoS 1/2 messages
        std::chrono::milliseconds maxHold{0};
        std::chrono::milliseconds stalled{0};
    };
    /// What a connection holds for its client.
    struct Backlog {
        std::size_t unsentCost = 0;
        std::size_t queued = 0;
        std::size_t queuedBytes = 0;
    };

    BackPressure(Connection& owner, asio::io_context& io, const Limits& limits);

    /// The backlog changed: enters or leaves the congested state; leaving it lets every
    /// connection held by this one go.
    void Update(const Backlog& backlog);
    /// `bytes` went out to the client.
    void Written(std::size_t bytes) { written_ += bytes; }

    bool Congested() const { return congested_; }
    bool Lagging() const { return lagging_; }
    /// Whether a QoS 0 packet that takes the unsent cost to `unsentAfter` is to be queued;
    /// it is dropped for this client otherwise.
    bool TakesQos0(std::size_t unsentAfter) const {
        return unsentAfter <= (lagging_ ? limits_.maxUnsent : limits_.maxUnsentQos0);
    }
    /// While congested, the connection itself is not read from above this backlog: half the
    /// bound, or the bound for QoS 0 once it lags (its excess is dropped then, and it is still
    /// answered and seen to break the protocol).
    std::size_t OwnBacklogLimit() const {
        return lagging_ ? limits_.maxUnsentQos0 : limits_.maxUnsent / 2;
    }
    /// `publisher` handed this connection a message: while congested (for a QoS 0 message:
    /// and not lagging) the publisher is not read from until this connection is no longer
    /// congested or lags.
    void HoldBack(Connection& publisher, bool qos0);
    /// Whether another connection (or this one) holds this one back.
    bool Held() const { return !blockedBy_.empty(); }
    /// Lets every connection held by this one go.
    void Release();
    /// The connection ends: lets go of the others and stops the timers.
    void Stop();

private:
    void armHoldCheck();
    void onHoldCheck(std::uint64_t epoch);
    void onStallCheck(std::uint64_t epoch);
    void armStallCheck(Clock::time_point at);

    Connection& owner_;
    const Limits limits_;
    asio::steady_timer holdTimer_;   // runs while congested and not lagging
    asio::steady_timer stallTimer_;  // runs while congested
    bool congested_ = false;
    bool lagging_ = false;
    std::uint64_t epoch_ = 0;  // counts state changes; a stale timer sees it moved
    Backlog backlog_;          // as of the last Update
    std::size_t written_ = 0;  // bytes written to the client since the last hold check
    std::set<const BackPressure*> blockedBy_;         // connections holding this one back
    std::vector<std::weak_ptr<Connection>> waiters_;  // connections this one holds back
};

}  // namespace mqtt
