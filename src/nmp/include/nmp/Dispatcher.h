#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/Result.h"
#include "nmp/NmpMsg.h"
#include "nmxutil/SourceLocation.h"

namespace nmp {

/// One outstanding request: a slot for its response and one for a transport error.
///
/// Threads: the dispatcher (on the session's dispatch task) delivers, never blocking; the
/// exchange's own thread waits. Close may come from either.
class Listener {
public:
    using Clock = std::chrono::steady_clock;

    /// Never blocks. False when a response is already held (the new one is dropped) or the
    /// listener is closed.
    bool DeliverRsp(NmpRspPtr rsp);
    /// Never blocks. False when an error is already held or the listener is closed.
    bool DeliverErr(common::Error err);

    /// Waits until a response or an error is delivered or `deadline` passes. A response that
    /// is already held is returned even when the deadline has passed. Nothing (nullopt) means
    /// the deadline passed; a close during the wait does not end it early.
    std::optional<common::Result<NmpRspPtr>> Wait(Clock::time_point deadline);

    /// Empties and closes both slots; later deliveries are refused.
    void Close();
    bool Closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    NmpRspPtr rsp_;                     // guarded by mu_: RspChan, capacity 1
    std::optional<common::Error> err_;  // guarded by mu_: ErrChan, capacity 1
    bool closed_ = false;               // guarded by mu_
};

using ListenerPtr = std::shared_ptr<Listener>;

/// Matches received responses to waiting requests by sequence number.
///
/// Threads: exchanges add and remove their listeners on their own threads; the session's
/// dispatch task calls Dispatch. `mtx_` guards the map and is held while a response is handed to
/// a listener, which never blocks, so a response never reaches a listener being closed.
class Dispatcher {
public:
    /// How many call levels up the listener debug entries look; kept for reference, the entries
    /// use the source location of the caller of AddListener/RemoveListener.
    static constexpr int logDepth = 5;

    /// Registers the listener of `seq`. Fails with "Duplicate NMP listener; seq=%d".
    common::Result<ListenerPtr> AddListener(
        std::uint8_t seq, nmxutil::SourceLocation where = nmxutil::SourceLocation::current());
    /// Closes and removes the listener of `seq`; returns it, or null when there was none.
    ListenerPtr RemoveListener(std::uint8_t seq,
                               nmxutil::SourceLocation where = nmxutil::SourceLocation::current());

    /// One complete received message: prints "nmp dispatch: " with its bytes, decodes it and
    /// hands a response to DispatchRsp. False when it does not decode, is no response, or finds
    /// no listener.
    bool Dispatch(std::span<const std::uint8_t> bytes);
    /// Queues `rsp` into the listener of its sequence number; false when there is none or its
    /// slot is already full.
    bool DispatchRsp(NmpRspPtr rsp);

    /// One received device log frame: checks for a header and returns the bytes from offset
    /// 14 on (empty for a frame of 8 to 14 bytes). Fails with the header error.
    common::Result<std::vector<std::uint8_t>> ProcessDltReq(std::span<const std::uint8_t> bytes);

    /// Number of registered listeners.
    std::size_t ListenerCount() const;
    /// Hands `err` to every listener waiting now, so that their waits end at once (the line
    /// under them has failed); returns how many took it.
    std::size_t FailAll(const common::Error& err);

private:
    mutable std::mutex mtx_;
    std::map<std::uint8_t, ListenerPtr> seqListenerMap_;  // guarded by mtx_
};

}  // namespace nmp
