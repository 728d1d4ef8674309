#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amp/tuning/WriteTaskCounters.h"
#include "common/Result.h"

namespace commInterface {
class CommunicationSerial2Template;
}
namespace nmtcp {
class TcpSesn;
}
namespace sesn {
class Sesn;
using SesnPtr = std::shared_ptr<Sesn>;
}  // namespace sesn

namespace amp {

struct AmpSettings;
struct LiveTuning;
class ImageUpdate;

namespace link {
class DeviceLink;
class LogPublisher;
}  // namespace link
namespace bridge {
class Bridge;
}
namespace tuning {
class TuneTransfer;
class ModuleRequests;
class PresetCall;
class TuneMode;
}  // namespace tuning
namespace livetune {
class LiveTuner;
}
namespace presets {
class Presets;
class Scenes;
}  // namespace presets
namespace admin {
class Admin;
}
namespace update {
class ImageRequests;
}

/// The device link object: the one object through which the service reaches the amplifier.
/// A thin facade over the capabilities it owns (the link, the request bridge, tuning, live
/// tuning, presets and scenes, administration, firmware update): it wires them at
/// construction and forwards the operations that the gRPC layer, start-up and tests call.
///
/// Threads: built once at start-up (LoadConfig, MqttLoad) before any other task uses it; after
/// that every operation may be called from several gRPC call tasks at once. It holds no lock
/// of its own; see each capability's class.
class AmpInterfaceTemplate {
public:
    AmpInterfaceTemplate();
    explicit AmpInterfaceTemplate(AmpSettings settings);
    /// `serial` is the raw serial port helper (may be null where nothing uses it).
    AmpInterfaceTemplate(AmpSettings settings,
                         std::unique_ptr<commInterface::CommunicationSerial2Template> serial);
    ~AmpInterfaceTemplate();
    AmpInterfaceTemplate(const AmpInterfaceTemplate&) = delete;
    AmpInterfaceTemplate& operator=(const AmpInterfaceTemplate&) = delete;

    std::string AmpInterfaceName = "AMP";

    // Start-up steps, in this order: the device link logger, the serial transport, the TCP side
    // of the log relay and the live-tuning sender; then the MQTT client.
    common::Status LoadConfig();
    common::Status MqttLoad();

    // The device link (see link::DeviceLink).
    common::Status AutoConnect();
    common::Status Stop();
    bool IsOpen() const;
    bool TransportOpen() const;
    common::Result<sesn::SesnPtr> GetSesn();
    void AttachSession(sesn::SesnPtr session);
    std::shared_ptr<nmtcp::TcpSesn> TcpSession() const;
    /// Whether the serial port helper's own port is open.
    bool HelperPortOpen() const;

    // The request bridge (see bridge::Bridge).
    std::vector<std::uint8_t> AmpReadData(const std::vector<std::uint8_t>& request);
    common::Result<std::string> AmpReqRes(const std::string& request);
    int AmpWriteData(const std::vector<std::uint8_t>& request);

    /// The write-task counters of the parameter transfer (requested, succeeded, failed).
    WriteTaskCounts TuneWriteCounts() const;
    /// The live-tuning cache and flash command queue (tests hold rounds and shorten waits).
    LiveTuning& LiveTune();
    /// The firmware update record (its timing can be shortened by tests).
    ImageUpdate& Updater();

    // The capabilities that start-up, the service wiring and tests reach directly.
    link::DeviceLink& Link() { return *link_; }
    link::LogPublisher& Mqtt() { return *mqtt_; }
    bridge::Bridge& Bridge() { return *bridge_; }
    tuning::TuneTransfer& Transfer() { return *transfer_; }
    tuning::ModuleRequests& Modules() { return *modules_; }
    tuning::TuneMode& TuneMode() { return *tuneMode_; }
    livetune::LiveTuner& LiveTuner() { return *liveTuner_; }
    presets::Presets& Presets() { return *presets_; }
    presets::Scenes& Scenes() { return *scenes_; }
    update::ImageRequests& Images() { return *images_; }

private:
    // Declared in the order they are built; each is destroyed before what it uses.
    std::unique_ptr<link::LogPublisher> mqtt_;
    std::unique_ptr<link::DeviceLink> link_;
    std::unique_ptr<commInterface::CommunicationSerial2Template> serial_;
    std::unique_ptr<update::ImageRequests> images_;
    std::unique_ptr<tuning::TuneTransfer> transfer_;
    std::unique_ptr<tuning::ModuleRequests> modules_;
    std::unique_ptr<tuning::PresetCall> presetCall_;
    std::unique_ptr<tuning::TuneMode> tuneMode_;
    std::unique_ptr<livetune::LiveTuner> liveTuner_;
    std::unique_ptr<presets::Presets> presets_;
    std::unique_ptr<presets::Scenes> scenes_;
    std::unique_ptr<admin::Admin> admin_;
    std::unique_ptr<bridge::Bridge> bridge_;
};

}  // namespace amp
