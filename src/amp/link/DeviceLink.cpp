// The device link: finding the amplifier among the USB serial ports, checking its identity,
// watching it while the link is open and closing the link.
#include "amp/link/DeviceLink.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <iostream>

#include "GuardedSesn.h"
#include "amp/link/ImageModes.h"
#include "common/Console.h"
#include "common/Wait.h"
#include "logger/DeviceLogger.h"
#include "nmserial/DeviceIdentity.h"
#include "platform/ThreadName.h"
#include "util/MgmtError.h"
#include "xact/Cmds.h"

namespace amp::link {
namespace {

std::string listText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
}

std::shared_ptr<spdlog::logger> createLogger(const std::filesystem::path& file,
                                             std::string_view level, std::ostream& console) {
    auto log = logger::NewDeviceLogger(file, level, console);
    log->info("================== DefaultLogger init success=====================");
    return log;
}

nmserial::XportCfg xportCfg() {
    nmserial::XportCfg cfg;
    cfg.DevPath = "/dev/ttyUSB0";
    cfg.Baud = 115200;
    cfg.Mtu = 512;
    cfg.ReadTimeout = std::chrono::seconds(3);
    return cfg;
}

LinkSettings withSystemPorts(LinkSettings settings) {
    if (!settings.portLister) settings.portLister = std::make_shared<platform::SystemPortLister>();
    if (!settings.portOpener) settings.portOpener = platform::OpenSerialPort;
    return settings;
}

}  // namespace

DeviceLink::DeviceLink(LinkSettings settings)
    : settings_(withSystemPorts(std::move(settings))),
      takeovers_(std::make_shared<link::Takeovers>()),
      relay_(settings_.dltListen, settings_.dltErrorPause, [this] { return closing_.load(); }) {}

DeviceLink::~DeviceLink() { Shutdown(); }

void DeviceLink::Shutdown() {
    relay_.RequestStop();
    {
        std::lock_guard lk(tasksMu_);
        watchdog_.request_stop();
    }
    {
        // The link goes: it closes even under a hold (the update job has ended before).
        std::lock_guard link(linkMu_);
        std::lock_guard hold(holdMu_);
        stopLocked();
    }
    std::jthread watchdog;
    {
        std::lock_guard lk(tasksMu_);
        watchdog = std::move(watchdog_);
    }
    relay_.StopReader();
}  // the watchdog is joined here, before the members it uses go

common::Status DeviceLink::LoadConfig() {
    logger_ = createLogger(settings_.logFile, "debug",
                           settings_.console ? *settings_.console : std::cout);
    return ConnectConfig();
}

common::Status DeviceLink::ConnectConfig() {
    {
        std::lock_guard lk(linkMu_);
        cachePort_.clear();
    }
    sx_ = std::make_shared<nmserial::SerialXport>(xportCfg(), settings_.portLister,
                                                  settings_.portOpener);
    (void)relay_.TCPStart();
    closing_ = true;
    (void)relay_.TakeSession();
    return common::Ok();
}

bool DeviceLink::TransportOpen() const { return sx_ && sx_->IsStart(); }

void DeviceLink::SetDevPath(const std::string& path) {
    if (sx_) sx_->SetPort(path);
}

std::string DeviceLink::DevPath() const { return sx_ ? sx_->GetPort() : std::string(); }

std::vector<std::string> DeviceLink::GetPortList() {
    return sx_ ? sx_->GetPortList() : std::vector<std::string>{};
}

sesn::SesnPtr DeviceLink::requestSesn() const {
    std::lock_guard lk(sesnMu_);
    return ss_;
}

common::Result<std::shared_ptr<nmserial::SerialXport>> DeviceLink::GetXport() {
    if (sx_) return sx_;
    sx_ = std::make_shared<nmserial::SerialXport>(xportCfg(), settings_.portLister,
                                                  settings_.portOpener);
    return common::Error("Can't find Xport");
}

common::Result<sesn::SesnPtr> DeviceLink::linkSesn() {
    std::lock_guard one(getSesnMu_);
    if (auto ss = requestSesn()) return ss;
    auto sx = GetXport();
    if (!sx.Ok()) return sx.Err();
    auto built = (*sx)->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::Nmp});
    if (!built.Ok()) return util::ChildMgmtError(built.Err());
    sesn::SesnPtr ss = *built;
    {
        std::lock_guard lk(sesnMu_);
        ss_ = ss;
    }
    if (auto st = ss->Open(); !st.Ok()) return util::ChildMgmtError(st.Err());
    return ss;
}

std::optional<std::string> DeviceLink::LinkRefusal() const {
    if (UpdateHeld()) return std::string(kUpdateRunningText);
    if (InBootLoader()) return std::string(kBootLoaderText);
    return std::nullopt;
}

std::uint64_t DeviceLink::Takeovers() const { return takeovers_->Count(); }

common::Result<std::uint64_t> DeviceLink::takeoversUnlessHeld() const {
    std::lock_guard lk(holdMu_);
    if (holds_ > 0) return common::Error(kUpdateRunningText);
    return takeovers_->Count();
}

common::Result<sesn::SesnPtr> DeviceLink::guardedSesn(std::uint64_t since) {
    auto ss = linkSesn();
    if (!ss.Ok()) return ss.Err();
    return sesn::SesnPtr(std::make_shared<GuardedSesn>(*ss, takeovers_, since));
}

common::Result<sesn::SesnPtr> DeviceLink::GetSesn() {
    // The one way to the device for every request but the image requests: nothing else may
    // reach an amplifier that an update is writing or that runs its boot loader. The count is
    // read before the boot-loader state: a switch to the boot loader after this check counts
    // a takeover, which the session's next exchange sees.
    auto since = takeoversUnlessHeld();
    if (!since.Ok()) return since.Err();
    if (InBootLoader()) return common::Error(kBootLoaderText);
    return guardedSesn(*since);
}

common::Result<sesn::SesnPtr> DeviceLink::ImageSesn() {
    auto since = takeoversUnlessHeld();
    if (!since.Ok()) return since.Err();
    return guardedSesn(*since);
}

UpdateHold DeviceLink::HoldForUpdate() {
    std::lock_guard lk(holdMu_);
    ++holds_;
    takeovers_->Note(kUpdateRunningText);
    return newHold();
}

void DeviceLink::releaseHold() {
    std::lock_guard lk(holdMu_);
    --holds_;
}

bool DeviceLink::UpdateHeld() const {
    std::lock_guard lk(holdMu_);
    return holds_ > 0;
}

void DeviceLink::setBootLoader(bool inBootLoader) {
    // Going into the boot loader takes the link from work under way as an update does: what
    // it would send next no longer reaches its application.
    const bool was = bootLoader_.exchange(inBootLoader);
    if (inBootLoader && !was) takeovers_->Note(kBootLoaderText);
}

common::Status DeviceLink::DeviceCheck() {
    if (!TransportOpen()) return common::Error("Amp is close");
    auto ss = linkSesn();
    if (!ss.Ok()) return ss.Err();
    xact::VersionReadCmd cmd;
    cmd.SetTxOptions(sesn::TxOptions{settings_.deviceCheckTimeout, 2});
    auto result = cmd.Run(**ss);
    if (!result.Ok()) return result.Err();
    const std::string version = result->Rsp ? result->Rsp->Version : std::string();
    common::ConsolePrint("version " + version + "\r\n");
    if (version != nmserial::kDeviceIdentity) return common::Error("No find Device");
    return common::Ok();
}

common::Result<std::int64_t> DeviceLink::readImageMode() {
    if (!TransportOpen()) return common::Error("Amp is close");
    auto ss = linkSesn();
    if (!ss.Ok()) return ss.Err();
    xact::ImageSessionReadCmd cmd;
    auto res = cmd.Run(**ss);
    if (!res.Ok()) return res.Err();
    if (res->Status() != 0 || !res->Rsp)
        return common::Error(fmt::format("session read rc {}", res->Status()));
    return res->Rsp->Session;
}

common::Status DeviceLink::linkCheck() {
    if (bootLoader_) {
        auto mode = readImageMode();
        if (!mode.Ok()) return mode.Err();
        if (*mode == kModeBootLoader) return common::Ok();
        // Back in its application (a session write by the GUI): it must prove its identity.
        if (auto st = DeviceCheck(); !st.Ok()) return st;
        setBootLoader(false);
        common::ConsolePrint("Amp left its boot loader\r\n");
        return common::Ok();
    }
    auto st = DeviceCheck();
    if (st.Ok()) return st;
    if (auto mode = readImageMode(); mode.Ok() && *mode == kModeBootLoader) {
        setBootLoader(true);
        common::ConsolePrint("Amp is in its boot loader\r\n");
        return common::Ok();
    }
    return st;
}

common::Status DeviceLink::Reconnect(const std::string& port) {
    sx_->SetPort(port);
    if (auto st = sx_->Start(); !st.Ok())
        return common::Error("Failed to start on port " + port + ": " + st.Err().Text());
    if (auto st = DeviceCheck(); !st.Ok()) {
        (void)sx_->Stop();
        return common::Error("DeviceCheck error on port " + port + ": " + st.Err().Text());
    }
    return common::Ok();
}

common::Status DeviceLink::AutoConnect() {
    std::unique_lock link(linkMu_);
    if (!closing_) return common::Ok();

    std::vector<std::string> ports = sx_->GetPortList();
    common::ConsolePrint("Get the Port list:" + listText(ports) + "\n");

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
    setBootLoader(bootLoader);
    closing_ = false;
    (void)DltStart();
    startWatchdog(link);
    return common::Ok();
}

void DeviceLink::startWatchdog(std::unique_lock<std::mutex>& linkLock) {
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

void DeviceLink::watchdogLoop(std::stop_token stop) {
    platform::NameThisThread("watchdog");
    int failures = 0;
    while (!stop.stop_requested()) {
        if (closing_) return;
        if (failures > 2) {
            std::lock_guard link(linkMu_);
            if (stop.stop_requested()) return;
            // An update may have taken the link while the last check was under way: the
            // decision is made under the hold lock, so the update either keeps the link or
            // begins after the close (and opens the link again).
            if (stopUnlessHeld()) return;
            failures = 0;
            continue;
        }
        if (!common::SleepFor(failures == 0 ? settings_.watchdogPeriod : settings_.watchdogRetry,
                              stop))
            return;
        // An update holds the link: its own exchanges show a dead line, and closing the link
        // under it would end the update half-written.
        if (UpdateHeld()) {
            failures = 0;
            continue;
        }
        if (linkCheck().Ok()) {
            failures = 0;
        } else {
            common::ConsolePrint("Device check error times: " + std::to_string(failures) + "\n");
            ++failures;
        }
        if (settings_.watchdogChecked) settings_.watchdogChecked(failures);
    }
}

void DeviceLink::AttachSession(sesn::SesnPtr session) {
    std::lock_guard link(linkMu_);
    {
        std::lock_guard lk(sesnMu_);
        ss_ = std::move(session);
    }
    closing_ = false;
}

common::Status DeviceLink::Stop() {
    std::lock_guard link(linkMu_);
    if (!stopUnlessHeld()) return common::Error(kUpdateRunningText);
    return common::Ok();
}

bool DeviceLink::stopUnlessHeld() {
    std::lock_guard hold(holdMu_);
    if (holds_ > 0) return false;
    stopLocked();
    return true;
}

void DeviceLink::stopLocked() {
    if (closing_) return;
    sesn::SesnPtr sdlt = relay_.TakeSession();
    sesn::SesnPtr ss;
    {
        std::lock_guard lk(sesnMu_);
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
    if (auto st = sx_->Stop(); !st.Ok())
        common::ConsolePrint("AmpInterfaceTemplate sx stop err:  " + st.Err().Text() + "\n");
    bootLoader_ = false;
    closing_ = true;
}

common::Status DeviceLink::DltStart() {
    if (closing_) return common::Error("Device is close");
    // The previous link's reader ends before the new session is published: a reader waking
    // from its pause after that would wait on the new session, which only its own stop ends,
    // and would take (and then drop) the first chunk of the new link. Its session was closed
    // by Stop and it was asked to stop, so every wait it can be in ends at once.
    relay_.StopReader();
    auto built = sx_->BuildSesn(sesn::SesnCfg{.MgmtProto = mgmt::MgmtProto::CoapServer});
    if (!built.Ok()) return built.Err();
    relay_.Attach(*built);
    return common::Ok();
}

}  // namespace amp::link
