#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/Chan.h"
#include "common/Result.h"
#include "nmp/NmpMsg.h"
#include "sesn/SesnCfg.h"

namespace sesn {

class Sesn;
using SesnPtr = std::shared_ptr<Sesn>;

/// A session accepted by RxAccept, with its configuration.
struct AcceptedSesn {
    SesnPtr Sesn;
    SesnCfg Cfg;
};

/// A session over some transport: sends management requests and waits for their responses, or
/// receives device log payloads. Implementations decide the transport; callers (the command
/// layer, the device link) never see it. All operations may be called from any thread.
class Sesn {
public:
    virtual ~Sesn() = default;

    /// Ends the session. Fails when it is not open.
    virtual common::Status Close() = 0;
    virtual bool IsOpen() = 0;
    /// Starts the session. Fails when it is already open.
    virtual common::Status Open() = 0;
    /// Waits for an incoming session.
    virtual common::Result<AcceptedSesn> RxAccept() = 0;
    /// Waits for one message on a "coapserver" session.
    virtual common::Result<std::vector<std::uint8_t>> RxCoap() = 0;
    /// Waits (with a deadline of the implementation's choosing) for one device log payload.
    virtual common::Result<std::vector<std::uint8_t>> RxDlt() = 0;
    /// Registers this session as the device log receiver.
    virtual void RxDltSesn() = 0;
    /// Sends device log bytes onward.
    virtual common::Status TxDlt(std::span<const std::uint8_t> bytes) = 0;
    /// Sends `msg` and waits up to `timeout` for its response; a time-out is ErrorKind::Timeout.
    /// `msg.Hdr.Len` is set by the encoding.
    virtual common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg,
                                                    std::chrono::milliseconds timeout) = 0;
    /// The same, delivering the response or the error to the two queues.
    virtual common::Status TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                         std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                         std::shared_ptr<common::Chan<common::Error>> errc) = 0;
};

}  // namespace sesn
