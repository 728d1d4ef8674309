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
struct Capabilities;

namespace link {
class DeviceLink;
class LogPublisher;
}  // namespace link
namespace livetune {
class LiveTuner;
struct LiveTuning;
}  // namespace livetune
namespace update {
class ImageUpdate;
}

/// The device link object: the one object through which the service reaches the amplifier.
/// A thin facade over what it owns: the device link, the log publisher and the capabilities
/// wired on the link (Capabilities: the request bridge, tuning, live tuning, presets and
/// scenes, administration, firmware update). It forwards the operations that the gRPC layer,
/// start-up and tests call.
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
    tuning::WriteTaskCounts TuneWriteCounts() const;
    /// The live-tuning cache and flash command queue (tests hold rounds and shorten waits).
    livetune::LiveTuning& LiveTune();
    /// The firmware update record (its timing can be shortened by tests).
    update::ImageUpdate& Updater();

    // What the service's operations use: the link (ports, device path, refusals) and the
    // typed setters. Tests that need a capability of their own build it on Link().
    link::DeviceLink& Link() { return *link_; }
    livetune::LiveTuner& LiveTuner();

private:
    // Declared in the order they are built; each is destroyed before what it uses.
    std::unique_ptr<link::LogPublisher> mqtt_;
    std::unique_ptr<link::DeviceLink> link_;
    std::unique_ptr<commInterface::CommunicationSerial2Template> serial_;
    std::unique_ptr<Capabilities> rooms_;
};

}  // namespace amp
