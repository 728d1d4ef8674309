#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/Chan.h"
#include "common/Result.h"
#include "mgmt/Transceiver.h"
#include "sesn/Sesn.h"
#include "sesn/SesnCfg.h"

namespace nmserial {

class SerialXport;

/// A session on the serial transport: a request session (protocol "nmp") sends requests and
/// receives their responses; a device log session ("coapserver") receives log frames.
///
/// Threads: any thread may call every operation. m_ guards the open state and the queues of
/// the current opening; a session's lock is always taken before the transport lock. An open
/// request session runs one dispatch task that feeds received messages to its transceiver.
/// Waits (RxDlt, RxCoap, RxAccept) end at their deadline or when Close stops them; Close waits
/// for the dispatch task and for these waits to end. Exchanges in flight keep their own
/// reference to the transceiver, so Close never pulls it from under them: their wait ends by
/// time-out.
class SerialSesn : public sesn::Sesn, public std::enable_shared_from_this<SerialSesn> {
public:
    using Bytes = std::vector<std::uint8_t>;

    SerialSesn(sesn::SesnCfg cfg, std::shared_ptr<SerialXport> sx);
    ~SerialSesn() override;

    /// Errors: SesnClosedError "Attempt to close an unopened serial session".
    common::Status Close() override;
    bool IsOpen() override;
    /// Errors: SesnAlreadyOpenError "Attempt to open an already-open serial session".
    common::Status Open() override;
    common::Result<sesn::AcceptedSesn> RxAccept() override;
    common::Result<Bytes> RxCoap() override;
    /// Waits up to the transport's DltTimeout for one device log payload (the bytes after the
    /// header and six further bytes). Errors: "Attempt to listen for data from closed
    /// connection", "Invalid operation for %s", "Invalid operation", "Session closed", and a
    /// time-out (ErrorKind::Timeout).
    common::Result<Bytes> RxDlt() override;
    void RxDltSesn() override;
    common::Status TxDlt(std::span<const std::uint8_t> bytes) override;
    /// One exchange: registers as the transport's response session for its duration.
    /// Errors: "Attempt to transmit over closed serial session", "Transport closed",
    /// "Transport busy", and those of the transceiver.
    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg,
                                            std::chrono::milliseconds timeout) override;
    common::Status TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                 std::shared_ptr<common::Chan<common::Error>> errc) override;

    int MtuIn() const { return 1024; }
    int MtuOut() const;

    const sesn::SesnCfg& Cfg() const { return cfg_; }
    std::string_view Proto() const { return mgmt::String(cfg_.MgmtProto); }

private:
    friend class SerialXport;

    /// The queue the receive task puts this session's messages into; null while closed.
    std::shared_ptr<common::Chan<Bytes>> msgQueue();
    /// Ends the exchanges of this session that wait for a response now with `err`: called by
    /// the receive task when the line fails under them.
    void failWaiting(const common::Error& err);

    struct Opening;  // the queues and stop signal of one opening
    common::Result<std::shared_ptr<Opening>> beginWait(bool dlt, bool coap);
    void endWait();
    common::Result<Bytes> waitLog(const std::shared_ptr<Opening>& o, bool coap);

    const sesn::SesnCfg cfg_;
    const std::shared_ptr<SerialXport> sx_;

    std::mutex m_;
    bool isOpen_ = false;               // guarded by m_
    std::shared_ptr<Opening> opening_;  // guarded by m_
    std::jthread dispatcher_;           // guarded by m_; started by Open, joined by Close

    std::mutex waitMu_;
    std::condition_variable waitCv_;
    int waits_ = 0;  // guarded by waitMu_: RxDlt, RxCoap and RxAccept calls in progress
};

}  // namespace nmserial
