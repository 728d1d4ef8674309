#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amp/link/DeviceLogRelay.h"
#include "amp/link/Link.h"
#include "amp/link/LinkSettings.h"
#include "nmserial/SerialXport.h"

namespace amp::link {

class Takeovers;

/// The device link: the serial transport, the request session on it, the scan that finds the
/// amplifier, the watchdog of the open link, the open/closed state and the device log relay.
///
/// Threads: LoadConfig runs once at start-up, before any other task uses the link. After that
/// every operation may be called from any task. The link lock `linkMu_` serialises
/// AutoConnect (with its Reconnects) and Stop; the hold lock `holdMu_` guards the count of
/// update holds, and every close takes it (after `linkMu_`) for the whole close, so that a
/// close and the start of a hold never interleave: a close that begins first ends before the
/// hold is given, and a hold that is out refuses the close. The link state is atomic;
/// `sesnMu_` makes reading and writing the session reference atomic; `getSesnMu_` builds one
/// session for concurrent first calls. One watchdog task per open link, replaced (stop
/// requested, joined) when the link opens again; Shutdown stops it and closes the link.
class DeviceLink final : public Link {
public:
    /// Empty port lister and opener in `settings` mean the system's.
    explicit DeviceLink(LinkSettings settings);
    ~DeviceLink() override;
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    /// Start-up: the device link logger, then ConnectConfig.
    common::Status LoadConfig();
    /// Start-up: a fresh serial transport in the closed state and the TCP side of the relay.
    common::Status ConnectConfig();

    // Link
    common::Result<sesn::SesnPtr> GetSesn() override;
    bool IsOpen() const override { return !closing_.load(); }
    bool InBootLoader() const override { return IsOpen() && bootLoader_.load(); }
    std::optional<std::string> LinkRefusal() const override;
    std::uint64_t Takeovers() const override;
    UpdateHold HoldForUpdate() override;
    bool UpdateHeld() const override;
    common::Result<sesn::SesnPtr> ImageSesn() override;
    /// Scans the USB serial ports (the port of the last success first) and opens the link to
    /// the first that holds the amplifier. "No find Device" when none does. A device that
    /// fails the identity check but answers the image session read in boot loader mode opens
    /// the link in recovery (InBootLoader), so that the firmware can be written again.
    common::Status AutoConnect() override;
    void SetBootLoader(bool inBootLoader) override { setBootLoader(inBootLoader); }
    spdlog::logger* Log() const override { return logger_.get(); }

    /// The serial transport; "Can't find Xport" (and a fresh transport) if there was none.
    common::Result<std::shared_ptr<nmserial::SerialXport>> GetXport();
    /// Asks the device on the open port for its version and checks the identity.
    common::Status DeviceCheck();
    /// Starts the transport on `port` and checks the device.
    common::Status Reconnect(const std::string& port);
    /// Closes the link: device log session, request session, transport, then the state.
    /// Refused with kUpdateRunningText (and the link stays open) while an update holds it.
    common::Status Stop();
    /// Opens the link on a session of the caller's own instead of the serial transport's: the
    /// device fuzzer answers every request itself through it. No watchdog or device log task
    /// starts; Stop closes the session like the transport's. Called while the link is closed.
    void AttachSession(sesn::SesnPtr session);
    /// Starts the device log session and its reader on the open link.
    common::Status DltStart();

    bool TransportOpen() const override;
    /// The serial transport's device path.
    void SetDevPath(const std::string& path);
    std::string DevPath() const;
    /// The USB serial ports as the transport lists them.
    std::vector<std::string> GetPortList();

    /// The device log relay (its TCP side for tests).
    DeviceLogRelay& Relay() { return relay_; }
    /// The device link logger as shared (null before LoadConfig).
    std::shared_ptr<spdlog::logger> Logger() const { return logger_; }

    /// Stops the watchdog and the device log reader and closes the link; the link object is
    /// going away.
    void Shutdown();

private:
    void releaseHold() override;
    common::Result<sesn::SesnPtr> holderSesn() override { return linkSesn(); }

    sesn::SesnPtr requestSesn() const;
    /// The link's session wrapped so that it fails once the link is taken over after `since`.
    common::Result<sesn::SesnPtr> guardedSesn(std::uint64_t since);
    /// The takeover count as a request that may go now sees it; the refusal's text when an
    /// update holds the link.
    common::Result<std::uint64_t> takeoversUnlessHeld() const;
    void setBootLoader(bool inBootLoader);
    /// The request session without the refusals of GetSesn: for the link's own checks.
    common::Result<sesn::SesnPtr> linkSesn();
    /// The mode the device reports to the image session read (link checks only).
    common::Result<std::int64_t> readImageMode();
    /// The watchdog's check: the identity, or in recovery the boot loader's session read.
    common::Status linkCheck();
    void startWatchdog(std::unique_lock<std::mutex>& linkLock);
    void watchdogLoop(std::stop_token stop);
    /// Closes the link unless an update holds it; false (and nothing done) when one does.
    /// Called with `linkMu_` held.
    bool stopUnlessHeld();
    void stopLocked();

    const LinkSettings settings_;
    std::shared_ptr<spdlog::logger> logger_;  // written at start-up only

    // `linkMu_` serialises AutoConnect (with its Reconnects) and Stop.
    std::mutex linkMu_;
    // Taken after `linkMu_` where both are held.
    mutable std::mutex holdMu_;
    int holds_ = 0;  // guarded by holdMu_: update holds out
    const std::shared_ptr<link::Takeovers> takeovers_;
    std::atomic<bool> closing_{true};
    std::atomic<bool> bootLoader_{false};        // the open link's device runs its boot loader
    std::string cachePort_;                      // guarded by linkMu_
    std::shared_ptr<nmserial::SerialXport> sx_;  // set at start-up
    mutable std::mutex sesnMu_;
    sesn::SesnPtr ss_;      // guarded by sesnMu_
    std::mutex getSesnMu_;  // one GetSesn at a time

    DeviceLogRelay relay_;

    std::mutex tasksMu_;
    std::jthread watchdog_;  // guarded by tasksMu_
};

}  // namespace amp::link
