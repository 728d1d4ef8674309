// The device link: finding the amplifier among the USB serial ports, checking its identity,
// watching it while the link is open and closing the link.
#include <fmt/format.h>

#include <algorithm>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/ImageUpdate.h"
#include "common/Console.h"
#include "common/Wait.h"
#include "nmserial/DeviceIdentity.h"
#include "platform/ThreadName.h"
#include "util/MgmtError.h"
#include "xact/Cmds.h"

namespace amp {
namespace {

// Joins the items with single spaces inside brackets: COM3 and COM4 give "[COM3 COM4]", and an
// empty list gives "[]".
std::string listText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Hands out the current request session, read under sesnRefsMu_ because stopLocked and linkSesn
// change it from other threads. The result may be null; linkSesn takes that as the sign to build
// one.
sesn::SesnPtr AmpInterfaceTemplate::requestSesn() const {
    std::lock_guard lk(sesnRefsMu_);
    return ss_;
}

sesn::SesnPtr AmpInterfaceTemplate::dltSesn() const {
    std::lock_guard lk(sesnRefsMu_);
    return sdlt_;
}

common::Result<std::shared_ptr<nmserial::SerialXport>> AmpInterfaceTemplate::GetXport() {
    if (sx_) return sx_;
    sx_ = std::make_shared<nmserial::SerialXport>(xportCfg(), settings_.portLister,
                                                  settings_.portOpener);
    return common::Error("Can't find Xport");
}

// Returns the current request session or builds and opens one. getSesnMu_ is held throughout, so
// two callers arriving together cannot build two sessions; sesnRefsMu_ is taken only to read or
// store the reference, so requestSesn does not wait while a session opens.
common::Result<sesn::SesnPtr> AmpInterfaceTemplate::linkSesn() {
    std::lock_guard one(getSesnMu_);
    if (auto ss = requestSesn()) return ss;
    auto sx = GetXport();
    if (!sx.Ok()) return sx.Err();
    auto built = (*sx)->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::Nmp});
    if (!built.Ok()) return util::ChildMgmtError(built.Err());
    sesn::SesnPtr ss = *built;
    {
        std::lock_guard lk(sesnRefsMu_);
        ss_ = ss;
    }
    if (auto st = ss->Open(); !st.Ok()) return util::ChildMgmtError(st.Err());
    return ss;
}

// Gives the text of the refusal, or nullopt when requests may go out. A running update is tested
// first, so its text wins if both conditions hold.
std::optional<std::string> AmpInterfaceTemplate::LinkRefusal() const {
    if (imageUpdate_ && imageUpdate_->Running()) return std::string(kUpdateRunningText);
    if (InBootLoader()) return std::string(kBootLoaderText);
    return std::nullopt;
}

common::Result<sesn::SesnPtr> AmpInterfaceTemplate::GetSesn() {
    // The one way to the device for every request but the image requests: nothing else may
    // reach an amplifier that an update is writing or that runs its boot loader.
    if (auto refusal = LinkRefusal()) return common::Error(*refusal);
    return linkSesn();
}

// Passes only when the version reply equals kDeviceIdentity exactly. It goes through linkSesn, not
// GetSesn, because linkCheck also calls it while bootLoader_ is still set, when GetSesn would
// refuse. It needs an open transport and does not open one itself.
common::Status AmpInterfaceTemplate::DeviceCheck() {
    if (!TransportOpen()) return common::Error("Amp is close");
    auto ss = linkSesn();
    if (!ss.Ok()) return ss.Err();
    xact::VersionReadCmd cmd;
    cmd.SetTxOptions(sesn::TxOptions{settings_.deviceCheckTimeout, 2});
    auto result = cmd.Run(**ss);
    if (!result.Ok()) return result.Err();
    // A reply without a body counts as an empty version and goes through the same comparison.
    const std::string version = result->Rsp ? result->Rsp->Version : std::string();
    common::ConsolePrint("version " + version + "\r\n");
    if (version != nmserial::kDeviceIdentity) return common::Error("No find Device");
    return common::Ok();
}

// Asks the device which image session it is in; callers compare the number with kModeBootLoader.
// Like DeviceCheck it uses linkSesn, since the question matters most when ordinary requests are
// refused.
common::Result<std::int64_t> AmpInterfaceTemplate::readImageMode() {
    if (!TransportOpen()) return common::Error("Amp is close");
    auto ss = linkSesn();
    if (!ss.Ok()) return ss.Err();
    xact::ImageSessionReadCmd cmd;
    auto res = cmd.Run(**ss);
    if (!res.Ok()) return res.Err();
    // A nonzero status or a missing body becomes an error, so a caller never compares a mode the
    // device did not report.
    if (res->Status() != 0 || !res->Rsp)
        return common::Error(fmt::format("session read rc {}", res->Status()));
    return res->Rsp->Session;
}

// One watchdog check, which also keeps bootLoader_ in step with the device. The flag decides what
// is asked first: the image mode if the boot loader was running, otherwise the version. A change
// of mode in either direction counts as a healthy link.
common::Status AmpInterfaceTemplate::linkCheck() {
    if (bootLoader_) {
        auto mode = readImageMode();
        if (!mode.Ok()) return mode.Err();
        if (*mode == kModeBootLoader) return common::Ok();
        // Back in its application (a session write by the GUI): it must prove its identity.
        if (auto st = DeviceCheck(); !st.Ok()) return st;
        // Cleared only after the identity check passed; until then the boot loader state stands.
        bootLoader_ = false;
        common::ConsolePrint("Amp left its boot loader\r\n");
        return common::Ok();
    }
    auto st = DeviceCheck();
    if (st.Ok()) return st;
    if (auto mode = readImageMode(); mode.Ok() && *mode == kModeBootLoader) {
        bootLoader_ = true;
        common::ConsolePrint("Amp is in its boot loader\r\n");
        return common::Ok();
    }
    // The caller gets the version check's error; a failed mode read is not reported.
    return st;
}

// Second attempt on a port that AutoConnect has just released. A failed identity check stops the
// transport here, because AutoConnect then moves straight on to the next port.
common::Status AmpInterfaceTemplate::Reconnect(const std::string& port) {
    sx_->SetPort(port);
    if (auto st = sx_->Start(); !st.Ok())
        return common::Error("Failed to start on port " + port + ": " + st.Err().Text());
    if (auto st = DeviceCheck(); !st.Ok()) {
        (void)sx_->Stop();
        return common::Error("DeviceCheck error on port " + port + ": " + st.Err().Text());
    }
    return common::Ok();
}

// Tries each listed port until one answers as the amplifier or as its boot loader, then marks the
// link open and starts the watchdog. With a link already open it returns Ok without scanning.
// Failure leaves closing_ set, so a later call scans again.
common::Status AmpInterfaceTemplate::AutoConnect() {
    // A unique_lock rather than a lock_guard, because startWatchdog must release it before this
    // function ends.
    std::unique_lock link(linkMu_);
    if (!closing_) return common::Ok();

    std::vector<std::string> ports = sx_->GetPortList();
    common::ConsolePrint("Get the Port list:" + listText(ports) + "\n");

    // The port that worked last time is tried first, the others keeping their order: with COM5
    // cached, COM3 COM4 COM5 becomes COM5 COM3 COM4. A cached port that is no longer listed is
    // forgotten.
    if (!cachePort_.empty()) {
        auto cached = std::find(ports.begin(), ports.end(), cachePort_);
        if (cached != ports.end())
            std::rotate(ports.begin(), cached, cached + 1);
        else
            cachePort_.clear();
    }

    std::string found;
    bool bootLoader = false;
    for (const std::string& port : ports) {
        common::ConsolePrint("set port:  " + port + "\n");
        sx_->SetPort(port);
        if (auto st = sx_->Start(); !st.Ok()) {
            // Only an error text containing "port busy" leads to a release attempt; other start
            // errors skip the port.
            if (st.Err().Text().find("port busy") == std::string::npos) {
                common::ConsolePrint("the sxStart " + port + " run error " + st.Err().Text() +
                                     "\r\n");
                (void)sx_->Stop();
                continue;
            }
            if (auto released = sx_->ReleasePort(); !released.Ok()) {
                common::ConsolePrint("Failed to release busy port " + port + ": " +
                                     released.Err().Text());
            } else {
                common::ConsolePrint("Successfully released busy port " + port);
                if (auto again = Reconnect(port); !again.Ok()) {
                    common::ConsolePrint("Failed to reconnect to port " + port + ": " +
                                         again.Err().Text());
                    continue;
                }
            }
        }
        if (auto check = DeviceCheck(); check.Ok()) {
            found = port;
            break;
        } else {
            common::ConsolePrint("the DeviceCheck " + port + " error " + check.Err().Text() +
                                 "\r\n");
            // An amplifier left in its boot loader by an update that did not finish need not
            // know the version request, but its boot loader answers the session read.
            if (auto mode = readImageMode(); mode.Ok() && *mode == kModeBootLoader) {
                common::ConsolePrint("Amp is in its boot loader on " + port + "\r\n");
                found = port;
                bootLoader = true;
                break;
            }
            (void)sx_->Stop();
        }
    }
    if (found.empty()) return common::Error("No find Device");

    cachePort_ = found;
    bootLoader_ = bootLoader;
    // Must precede startWatchdog: the loop returns at once when it sees closing_ set.
    closing_ = false;
    (void)DltStart();
    startWatchdog(link);
    return common::Ok();
}

// Replaces the watchdog thread. The caller must hold linkLock and finds it released on return.
void AmpInterfaceTemplate::startWatchdog(std::unique_lock<std::mutex>& linkLock) {
    // Declared outside the block so that its destructor, which joins the old thread, runs after
    // both tasksMu_ and the link lock are free.
    std::jthread previous;
    {
        std::lock_guard lk(tasksMu_);
        previous = std::move(watchdog_);
        previous.request_stop();  // an earlier link's watchdog must not stop this link
        watchdog_ = std::jthread([this](std::stop_token st) { watchdogLoop(st); });
    }
    // The earlier watchdog may wait for the link lock; let it go before joining it.
    linkLock.unlock();
}

// Checks the link periodically and closes it after three failures in a row. The count goes from 0
// to 3 with the shorter-named retry wait, watchdogRetry, between failed checks; at 3 the test
// "failures > 2" holds. One good check resets it to 0.
void AmpInterfaceTemplate::watchdogLoop(std::stop_token stop) {
    platform::NameThisThread("watchdog");
    int failures = 0;
    while (!stop.stop_requested()) {
        if (closing_) return;
        if (failures > 2) {
            std::lock_guard link(linkMu_);
            // Tested again under the lock: while this thread waited for it, AutoConnect may have
            // opened a new link and asked this watchdog to stop.
            if (!stop.stop_requested()) stopLocked();
            return;
        }
        if (!common::SleepFor(failures == 0 ? settings_.watchdogPeriod : settings_.watchdogRetry,
                              stop))
            return;
        // A running update owns the link: its own exchanges show a dead line, and closing the
        // link under it would end the update half-written.
        if (imageUpdate_ && imageUpdate_->Running()) {
            failures = 0;
            continue;
        }
        if (linkCheck().Ok()) {
            failures = 0;
        } else {
            common::ConsolePrint("Device check error times: " + std::to_string(failures) + "\n");
            ++failures;
        }
    }
}

// Installs a session supplied by the caller and marks the link open. It starts neither the
// transport nor a watchdog.
void AmpInterfaceTemplate::AttachSession(sesn::SesnPtr session) {
    std::lock_guard link(linkMu_);
    {
        std::lock_guard lk(sesnRefsMu_);
        ss_ = std::move(session);
    }
    closing_ = false;
}

// Returns Ok even when closing reports errors; those go to the console only.
common::Status AmpInterfaceTemplate::Stop() {
    std::lock_guard link(linkMu_);
    stopLocked();
    return common::Ok();
}

// Closes the link; the caller must hold linkMu_. A second call does nothing because closing_ is
// already set. Each close error is printed and the remaining steps still run.
void AmpInterfaceTemplate::stopLocked() {
    if (closing_) return;
    sesn::SesnPtr sdlt, ss;
    {
        // The references are taken out under the lock but closed after it is released, so a slow
        // Close does not hold up threads asking for a session.
        std::lock_guard lk(sesnRefsMu_);
        sdlt = std::move(sdlt_);
        ss = std::move(ss_);
    }
    if (sdlt) {
        if (auto st = sdlt->Close(); !st.Ok())
            common::ConsolePrint("AmpInterfaceTemplate sdlt stop err:  " + st.Err().Text() + "\n");
    }
    if (ss) {
        if (auto st = ss->Close(); !st.Ok())
            common::ConsolePrint("AmpInterfaceTemplate ss stop err:  " + st.Err().Text() + "\n");
    }
    // The transport stops last, after the sessions that run over it.
    if (auto st = sx_->Stop(); !st.Ok())
        common::ConsolePrint("AmpInterfaceTemplate sx stop err:  " + st.Err().Text() + "\n");
    bootLoader_ = false;
    closing_ = true;
}

}  // namespace amp
