#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "nmserial/FrameReader.h"
#include "nmserial/XportCfg.h"
#include "platform/PortList.h"
#include "platform/SerialPort.h"
#include "sesn/Sesn.h"
#include "sesn/Xport.h"

namespace nmserial {

class SerialSesn;

/// Opens a named port at a baud rate; the system's opener unless a test supplies its own.
using PortOpener = std::function<common::Result<std::unique_ptr<platform::SerialPort>>(
    const std::string& name, int baud)>;

/// The serial transport: owns the port to the amplifier, writes frames, and runs the receive
/// task that routes each received message to the session that wants it.
///
/// Threads: Start, Stop, ReleasePort and SetPort come from the device link (serialised by it);
/// Tx from the threads of requests; Rx from the receive task only. The transport lock mu_
/// guards the port, `closing`, the session slots and the whole writing of one frame. Lock
/// order: a session's lock before mu_. The receive task never waits on a queue while it holds
/// mu_. Stop must not be called from the receive task or a session's dispatch task.
/// Create it with std::make_shared: sessions keep it alive.
class SerialXport : public sesn::Xport, public std::enable_shared_from_this<SerialXport> {
public:
    explicit SerialXport(XportCfg cfg,
                         std::shared_ptr<platform::PortLister> lister =
                             std::make_shared<platform::SystemPortLister>(),
                         PortOpener opener = platform::OpenSerialPort);
    ~SerialXport() override;

    /// A new, unopened session on this transport; never fails.
    common::Result<std::shared_ptr<sesn::Sesn>> BuildSesn(const sesn::SesnCfg& cfg) override;

    /// Opens cfg.DevPath and starts the receive task. Errors: "Already started", or the
    /// port's open failure unchanged ("Serial port busy", "Serial port not found",
    /// "Invalid serial port"); after a failure no port is open.
    common::Status Start() override;
    /// Closes the port and waits for the receive task to end; does nothing when not started.
    common::Status Stop() override;
    /// Writes one message as a frame; holds the transport lock for the whole frame, pauses
    /// included. Errors: "sx is closing\r\n", "sx port is nil\r\n", the port's write error.
    common::Status Tx(std::span<const std::uint8_t> msg) override;
    /// Reads one message; used only by the receive task (or a test driving the transport
    /// without one).
    common::Result<std::vector<std::uint8_t>> Rx();

    /// Names of the USB serial ports, in the order of enumeration; never fails.
    std::vector<std::string> GetPortList();
    void SetPort(const std::string& name);
    std::string GetPort() const;
    bool IsStart() const;
    /// Closes the port without waiting for the receive task and empties every session slot.
    /// Errors: "Port is not open", "Failed to close port: %v".
    common::Status ReleasePort();

    void Lock() { mu_.lock(); }
    bool TryLock() { return mu_.try_lock(); }
    void Unlock() { mu_.unlock(); }

    /// Builds, opens and registers a device log session. Errors: "Open():%v", and the
    /// registration's "Transport closed" / "Transport busy".
    common::Result<std::shared_ptr<SerialSesn>> DltServerSensn(std::shared_ptr<sesn::Sesn> unused);

    XportCfg Cfg() const;

private:
    friend class SerialSesn;
    enum class Slot { Rsp, Accept, Dlt, Req };

    common::Status setSlot(Slot slot, const std::shared_ptr<SerialSesn>& s);
    /// Empties the slot if it refers to `s`; true when it did.
    bool clearSlotIf(Slot slot, const SerialSesn* s);           // mu_ held by the caller
    std::weak_ptr<SerialSesn>& slotRef(Slot slot);              // mu_ held by the caller
    common::Status txRaw(std::span<const std::uint8_t> bytes);  // mu_ held by the caller
    void receiveLoop(std::stop_token stop);
    void joinReceiver();

    std::shared_ptr<platform::PortLister> lister_;
    PortOpener opener_;

    mutable std::mutex cfgMu_;
    XportCfg cfg_;  // guarded by cfgMu_

    mutable std::mutex mu_;                                               // the transport lock
    std::unique_ptr<platform::SerialPort> port_;                          // guarded by mu_
    bool closing_ = false;                                                // guarded by mu_
    std::weak_ptr<SerialSesn> reqSesn_, acceptSesn_, rspSesn_, dltSesn_;  // guarded by mu_

    // Owned by the receive task while it runs; Start and Stop touch them only when no
    // receive task runs.
    std::unique_ptr<FrameReader> scanner_;
    std::jthread receiver_;
    /// A port given up by ReleasePort while its receive task may still be reading it: kept
    /// until that task is joined.
    std::unique_ptr<platform::SerialPort> released_;

    std::mutex portsMu_;
    std::vector<std::string> Ports;  // guarded by portsMu_
};

}  // namespace nmserial
