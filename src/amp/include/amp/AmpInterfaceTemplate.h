#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "amp/ImageUpdate.h"
#include "amp/ListItem.h"
#include "amp/LiveTuning.h"
#include "amp/Records.h"
#include "amp/SceneReadStatus.h"
#include "amp/WriteTaskCounters.h"
#include "commInterface/CommunicationSerial2Template.h"
#include "common/Chan.h"
#include "common/Result.h"
#include "nmserial/SerialXport.h"
#include "nmtcp/ClientManager.h"
#include "platform/PortList.h"
#include "platform/TextEncoding.h"
#include "sesn/Sesn.h"

namespace nmtcp {
class TcpSesn;
}

namespace amp {

class MqttPublisher;

/// Answered instead of sending while a firmware update owns the link.
inline constexpr const char* kUpdateRunningText = "Image Update is running";
/// Answered instead of sending while the amplifier on the link runs its boot loader: only the
/// image requests and the update reach it then.
inline constexpr const char* kBootLoaderText = "Amp is in its boot loader: update the firmware";

/// Where the device link object writes, connects and finds its ports, and the timing of the
/// link. The service uses the defaults; tests point them at temporary files, free ports,
/// pseudo-terminals and shorter times.
struct AmpSettings {
    std::filesystem::path logFile = "./swdl.log";
    std::string mqttHost = "127.0.0.1";
    std::uint16_t mqttPort = 1883;
    std::ostream* console = nullptr;  // the device logger's console output; nullptr: stdout

    /// Where the serial transport gets its port list; the system's USB serial ports by default.
    std::shared_ptr<platform::PortLister> portLister;
    /// How the serial transport opens a port; the system's opener by default.
    nmserial::PortOpener portOpener;
    /// The TCP side of the device log relay.
    nmtcp::ListenOptions dltListen;

    std::chrono::milliseconds deviceCheckTimeout{2000};  // one try of the identity check
    std::chrono::milliseconds watchdogPeriod{3000};      // between checks of a healthy link
    std::chrono::milliseconds watchdogRetry{1000};       // between checks after a failure
    std::chrono::milliseconds dltErrorPause{2000};       // after a failed device log read

    /// Where a preset call keeps the last parameter set it read.
    std::filesystem::path defaultEqFile = "DefaultEQ.hex";
    /// The encoding of preset names on the device; GB18030 by default.
    std::shared_ptr<const platform::TextEncoding> presetNameEncoding;
};

/// The device link object: the one object through which the service reaches the amplifier.
/// It carries the device link's loggers and MQTT publisher, the link state and the request
/// bridge that routes the GUI's byte requests to their handlers.
///
/// Threads: built once at start-up (LoadConfig, MqttLoad) before any other task uses it; after
/// that every operation may be called from several gRPC call tasks at once. The link state is
/// atomic; the bridge holds no state of its own.
class AmpInterfaceTemplate {
public:
    /// `serial` is the raw serial port helper (may be null where nothing uses it).
    explicit AmpInterfaceTemplate(
        AmpSettings settings = {},
        std::unique_ptr<commInterface::CommunicationSerial2Template> serial = nullptr);
    ~AmpInterfaceTemplate();
    AmpInterfaceTemplate(const AmpInterfaceTemplate&) = delete;
    AmpInterfaceTemplate& operator=(const AmpInterfaceTemplate&) = delete;

    std::string AmpInterfaceName = "AMP";

    // Start-up steps, in this order. ConnectConfig and TCPStart run inside LoadConfig.
    common::Status LoadConfig();
    common::Status ConnectConfig();
    common::Status MqttLoad();

    // The device link. AutoConnect and Stop are serialised by the link lock; the link state
    // and the session references are safe to read from any task.

    /// The serial transport; "Can't find Xport" (and a fresh transport) if there was none.
    common::Result<std::shared_ptr<nmserial::SerialXport>> GetXport();
    /// The request session, built and opened on first use (one for concurrent first calls).
    /// Refused with LinkRefusal's text while an update owns the link or the amplifier runs its
    /// boot loader; the image requests and the update job reach the device another way.
    common::Result<sesn::SesnPtr> GetSesn();
    /// Asks the device on the open port for its version and checks the identity.
    common::Status DeviceCheck();
    /// Scans the USB serial ports (the port of the last success first) and opens the link to
    /// the first that holds the amplifier. "No find Device" when none does. A device that
    /// fails the identity check but answers the image session read in boot loader mode opens
    /// the link in recovery (InBootLoader), so that the firmware can be written again.
    common::Status AutoConnect();
    /// True while the link is open to an amplifier that runs its boot loader (recovery).
    bool InBootLoader() const { return IsOpen() && bootLoader_.load(); }
    /// Why a request that would reach the device must not be sent now: kUpdateRunningText
    /// while an update job runs, kBootLoaderText in recovery; nothing when it may go.
    std::optional<std::string> LinkRefusal() const;
    /// Starts the transport on `port` and checks the device.
    common::Status Reconnect(const std::string& port);
    /// Closes the link: device log session, request session, transport, then the state.
    common::Status Stop();
    /// Opens the link on a session of the caller's own instead of the serial transport's: the
    /// device fuzzer answers every request itself through it. No watchdog or device log task
    /// starts; Stop closes the session like the transport's. Called while the link is closed.
    void AttachSession(sesn::SesnPtr session);
    common::Status Start() { return common::Ok(); }

    // Device log forwarding.
    common::Status TCPStart();
    common::Status DltStart();
    common::Status DltStop() { return common::Ok(); }
    /// The TCP side of the relay (tests read its port).
    std::shared_ptr<nmtcp::TcpSesn> TcpSession() const { return tcpSesn_; }

    // The raw serial port helper.
    void SerialSetName(const std::string& name);
    std::string SerialGetName();
    commInterface::CommunicationSerial2Template::Outcome SerialOpen();
    commInterface::CommunicationSerial2Template::Outcome SerialClose();
    int SerialWrite(std::span<const std::uint8_t> bytes);
    int SerialRead(std::span<std::uint8_t> buffer);
    /// Whether the helper's own port is open.
    bool HelperPortOpen() const;

    /// Publishes one time-stamped line to "mcu/log" if the MQTT client connected at start-up.
    void MqttLog(std::string_view text);

    /// True while the amplifier is connected; never an error.
    bool IsOpen() const { return !closing_.load(); }

    /// True while the serial transport holds an open port.
    bool TransportOpen() const;

    /// The serial transport's device path.
    void SetDevPath(const std::string& path);
    std::string DevPath() const;
    /// The USB serial ports as the transport lists them.
    std::vector<std::string> GetPortList();

    // Request bridge.
    std::vector<std::uint8_t> AmpReadData(const std::vector<std::uint8_t>& request);
    common::Result<std::string> AmpReqRes(const std::string& request);
    std::vector<std::uint8_t> OvraManage(std::string_view payload);
    std::string Version(std::string_view body);
    int AmpWriteData(const std::vector<std::uint8_t>& request);

    /// The device link logger: to "./swdl.log" and the console. Logger and Slogger are the same
    /// logger; Slogger is the one used with format strings.
    std::shared_ptr<spdlog::logger> Logger;
    std::shared_ptr<spdlog::logger> Slogger;

    bool MqttValid() const { return mqttValid_; }

    // Tuning: parameter transfer, module requests, preset call and tune mode (TuneTransfer.cpp,
    // ModuleRequests.cpp, PresetCall.cpp).
    common::Status AmpTuneEQWrite(std::string_view document);
    common::Status AmpTuneEQMultiWrite(std::uint32_t address, std::span<const std::uint8_t> data);
    common::Result<std::vector<std::uint8_t>> AmpTuneEQMultiRead(std::uint32_t address,
                                                                 std::uint32_t length);
    common::Result<std::string> AmpTuneEQRead(std::uint32_t address, std::uint32_t length);
    std::string AmpEQWrite(std::string_view body);
    std::string AmpDSPChCfg(std::string_view body);
    common::Result<std::string> SrvEQManage(const std::string& request);
    common::Result<std::string> SrvGainManage(const std::string& request);
    common::Result<std::string> SrvMixerManage(const std::string& request);
    common::Result<std::string> SrvEQWrite(const std::string& body);
    common::Result<std::string> SrvGainWrite(const std::string& body);
    common::Result<std::string> SrvMixer2Write(const std::string& body);
    common::Result<std::string> SrvGainRead(const std::string& body);
    common::Result<std::string> AmpTuneCallPreset();
    std::string AmpPreset(std::string_view body);
    common::Result<std::string> AmpTuneMode(std::int32_t mode, std::int32_t preset);
    common::Result<std::string> AmpTuneCliperStatus();
    common::Status AmpTuneLog(std::string_view body);
    common::Status AmpTuneLogLevel(std::int32_t level);
    /// The write-task counters (requested, succeeded, failed).
    WriteTaskCounts TuneWriteCounts() const;
    // Presets and scenes: the preset list, read and write (Presets.cpp); the scene read job,
    // restore, preset-name block and erase (Scenes.cpp).
    std::string AmpPreset2(std::string_view payload);
    std::string PresetAllRead();
    std::string PresetAllParamRead();
    std::string PresetRead(std::string_view body);
    std::string PresetWrite(std::string_view body);
    /// The six presets in order; fails (after printing it) when a name cannot be decoded.
    common::Result<std::vector<ListItem>> PresetList();
    std::string AmpSceneManage(std::string_view payload);
    std::string SceneRead();
    std::string SceneReadStatusQuery();
    std::string SceneReadDataGet();
    std::string SceneWriteRestore();
    std::string SceneWriteSet(std::string_view body);
    std::string SceneWriteErase(std::string_view body);
    /// Writes the preset-name block of the scene memory; the device's rc.
    common::Result<std::int64_t> AmpScenePresetNameWrite(std::string_view data);

    // Live tuning: the cache behind the typed setters, whole-channel biquads, flash commands.
    common::Status AmpTuningBiquadSend(std::int32_t channel, std::int32_t index,
                                       const Biquad& biquad);
    common::Status AmpTuningBiquadsSend(std::int32_t channel, const Biquads& biquads);
    common::Status AmpTuningFlashCmd(const std::string& text);
    /// The live-tuning cache and flash command queue (tests hold rounds and shorten waits).
    LiveTuning& LiveTune();

    // Administration and firmware: password, device information, mute, reset, image requests.
    std::string AmpPasswordManage(std::string_view payload);
    std::string PasswordSetWrite(std::string_view body);
    std::string PasswordGetRead(std::string_view body);
    std::string PasswordEraseWrite(std::string_view body);
    std::string AmpSmsManage(std::string_view payload);
    std::string SmsInfoRead(std::string_view body);
    std::string AmpMute(std::string_view payload);
    std::string AmpReset(std::string_view payload);
    std::string AmpImageManage(std::string_view payload);
    std::string ImageSessionRead(std::string_view body);
    std::string ImageSessionWrite(std::string_view body);
    std::string ImageEraseWrite(std::string_view body);
    std::string ImageDataWrite(std::string_view body);
    std::string ImageDataRead(std::string_view body);
    std::string ImageActiveWrite(std::string_view body);
    std::string ImageUpdateStartWrite(std::string_view body);
    std::string ImageUpdateStatusRead(std::string_view body);
    std::string ImageUpdateCancelWrite(std::string_view body);
    /// Result codes: the device's rc (all 64 bits of it), or 1 when the command failed. While
    /// an update job runs they reach the device from the job's thread only.
    std::pair<std::int64_t, std::int64_t> ImageSessionReadFunc();
    std::int64_t ImageSessionWriteFunc(std::int64_t session);
    std::int64_t ImageEraseWriteFunc(std::uint32_t address, std::uint32_t length);
    std::int64_t ImageDataWriteFunc(std::uint32_t address, std::uint32_t length,
                                    std::uint32_t offset, std::span<const std::uint8_t> data);
    /// Switches the device to `mode`, waits `settle` (the 2 s restart by default; a stop
    /// request ends the wait and fails) and confirms the mode. A confirmed mode also sets
    /// whether the open link is in recovery (boot loader) or not.
    std::int64_t ImageModeSet(int mode, std::chrono::milliseconds settle = std::chrono::seconds(2),
                              std::stop_token stop = {});
    /// The firmware update record (its timing can be shortened by tests).
    ImageUpdate& Updater() { return *imageUpdate_; }

private:
    // Handlers of the request bridge. A command byte or module without a handler falls
    // through to the bridge's default answer (the empty reply).
    using PayloadHandler = std::function<std::string(AmpInterfaceTemplate&, std::string_view)>;
    using WriteHandler = std::function<void(AmpInterfaceTemplate&, std::string_view)>;
    using ModuleHandler =
        std::function<common::Result<std::string>(AmpInterfaceTemplate&, const std::string&)>;
    void registerBridgeHandlers();
    void registerTuningHandlers();
    void registerPresetHandlers();
    void registerAdminHandlers();
    /// The refusal reply for a request by command byte that would reach the device while the
    /// link is not free for it (see LinkRefusal); nothing when it may go on.
    std::optional<std::string> bridgeRefusal(std::uint8_t command, std::string_view payload) const;

    std::map<std::uint8_t, PayloadHandler> readHandlers_;  // written by the constructor only
    std::map<std::uint8_t, WriteHandler> writeHandlers_;   // written by the constructor only
    std::map<std::string, ModuleHandler> moduleHandlers_;  // written by the constructor only

    sesn::SesnPtr requestSesn() const;
    /// The request session without the refusals of GetSesn: for the link's own checks.
    common::Result<sesn::SesnPtr> linkSesn();
    /// The session for image commands: refused while an update job runs, except on its thread.
    common::Result<sesn::SesnPtr> imageSesn();
    /// The mode the device reports to the image session read (link checks only).
    common::Result<std::int64_t> readImageMode();
    /// The watchdog's check: the identity, or in recovery the boot loader's session read.
    common::Status linkCheck();
    sesn::SesnPtr dltSesn() const;
    void startWatchdog(std::unique_lock<std::mutex>& linkLock);
    void watchdogLoop(std::stop_token stop);
    void dltReaderLoop(std::stop_token stop);
    void relayLoop(std::stop_token stop);
    void stopLocked();
    nmserial::XportCfg xportCfg() const;

    AmpSettings settings_;  // completed by the constructor, then only read
    std::unique_ptr<commInterface::CommunicationSerial2Template> Serial;
    std::unique_ptr<MqttPublisher> mqttClient_;  // written at start-up only
    bool mqttValid_ = false;                     // written at start-up only

    // The link: `linkMu_` serialises AutoConnect (with its Reconnects) and Stop.
    std::mutex linkMu_;
    std::atomic<bool> closing_{true};
    std::atomic<bool> bootLoader_{false};        // the open link's device runs its boot loader
    std::string cachePort_;                      // guarded by linkMu_
    std::shared_ptr<nmserial::SerialXport> sx_;  // set at start-up
    mutable std::mutex sesnRefsMu_;  // makes reading and writing the two references atomic
    sesn::SesnPtr ss_;               // guarded by sesnRefsMu_
    sesn::SesnPtr sdlt_;             // guarded by sesnRefsMu_
    std::mutex getSesnMu_;           // one GetSesn at a time

    // Device log: the DLT reader puts chunks into msgChan_, the relay sends them to TCP.
    common::Chan<std::vector<std::uint8_t>> msgChan_{16};
    std::shared_ptr<nmtcp::TcpSesn> tcpSesn_;

    // Threads: one watchdog and one DLT reader per open link, replaced (stop requested,
    // joined) when the link opens again; the relay lives as long as this object.
    std::mutex tasksMu_;
    std::jthread watchdog_;   // guarded by tasksMu_
    std::jthread dltReader_;  // guarded by tasksMu_
    std::jthread relay_;

    // Tuning: the write-task counters of the parameter transfer.
    std::unique_ptr<WriteTaskCounters> writeTasks_ = std::make_unique<WriteTaskCounters>();

    // Live tuning: the cache with its sender thread (started by ConnectConfig, stopped first in
    // the destructor) and the flash command queue.
    void startLiveTuning();
    void liveTuneSend(const LiveTuneMsg& msg);
    std::unique_ptr<LiveTuning> liveTune_;
    // Presets and scenes: the scene read's state and job thread (stopped before the link goes).
    std::unique_ptr<SceneReadStatus> sceneRead_ = std::make_unique<SceneReadStatus>();
    // The firmware update record and its job; stopped first when the link object goes.
    std::unique_ptr<ImageUpdate> imageUpdate_;
};

}  // namespace amp
