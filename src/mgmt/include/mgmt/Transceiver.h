#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/Chan.h"
#include "common/Result.h"
#include "mgmt/MgmtProto.h"
#include "nmp/Dispatcher.h"
#include "nmp/NmpMsg.h"

namespace mgmt {

/// The transmit function: writes the bytes of one encoded message.
using TxFn = std::function<common::Status(std::span<const std::uint8_t>)>;

using RspChanPtr = std::shared_ptr<common::Chan<nmp::NmpRspPtr>>;
using ErrChanPtr = std::shared_ptr<common::Chan<common::Error>>;

/// Sends requests through a transmit function and waits for their responses, which the
/// transport feeds in through DispatchNmpRsp. Knows nothing about the transport.
///
/// Threads: any number of callers may run exchanges at once, each with its own sequence number,
/// and wait on their own threads (a condition-variable wait with a deadline, no timer thread);
/// the session's dispatch task calls DispatchNmpRsp. The asynchronous exchange runs its wait on
/// a thread that the transceiver owns and joins in its destructor.
class Transceiver {
public:
    using Clock = std::chrono::steady_clock;

    explicit Transceiver(MgmtProto proto = MgmtProto::Nmp) : proto_(proto) {}
    ~Transceiver();
    Transceiver(const Transceiver&) = delete;
    Transceiver& operator=(const Transceiver&) = delete;

    /// One exchange: registers a listener for msg.Hdr.Seq, encodes `msg`, refuses it with
    /// "Request too bit" when longer than `mtu`, sends it with `txCb` and waits up to `timeout`.
    /// Errors: "Duplicate NMP listener; seq=%d", the encoder's, the transmit function's
    /// (console "txCb err %s"), and RspTimeoutError "NMP Timeout" (console "NMP Timeout").
    common::Result<nmp::NmpRspPtr> TxRxMgmt(const TxFn& txCb, nmp::NmpMsg& msg, std::size_t mtu,
                                            std::chrono::milliseconds timeout);

    /// The same up to the send, then returns at once; the wait runs on a thread of the
    /// transceiver, which puts the response into `rspc` or the error (the time-out included)
    /// into `errc`.
    common::Status TxRxMgmtAsync(const TxFn& txCb, nmp::NmpMsg& msg, std::size_t mtu,
                                 std::chrono::milliseconds timeout, RspChanPtr rspc,
                                 ErrChanPtr errc);

    /// One complete received message from the transport.
    void DispatchNmpRsp(std::span<const std::uint8_t> bytes);
    /// Ends every exchange waiting for its response now with `err` (the line has failed).
    void FailWaiting(const common::Error& err) { (void)nd_.FailAll(err); }

    /// The payload of one device log frame (see Dispatcher::ProcessDltReq).
    common::Result<std::vector<std::uint8_t>> ProcessDlt(std::span<const std::uint8_t> bytes);

    /// Sends device log bytes onward with `txCb`.
    common::Status TxDlt(const TxFn& txCb, std::span<const std::uint8_t> bytes);

    nmp::Dispatcher& Dispatcher() { return nd_; }
    MgmtProto Proto() const { return proto_; }

private:
    // Steps up to and including the send; on failure the listener is already removed.
    common::Result<nmp::ListenerPtr> send(const TxFn& txCb, nmp::NmpMsg& msg, std::size_t mtu);
    // Waits for the listener's outcome and removes it.
    common::Result<nmp::NmpRspPtr> wait(const nmp::ListenerPtr& l, std::uint8_t seq,
                                        std::chrono::milliseconds timeout);

    nmp::Dispatcher nd_;
    const MgmtProto proto_;
    std::mutex asyncMu_;
    struct AsyncWait {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<AsyncWait> async_;  // guarded by asyncMu_
};

}  // namespace mgmt
