#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "common/Result.h"

namespace amp {

class MqttPublisher;

/// Where the device link object writes and connects. The service uses the defaults; tests
/// point them at temporary files and free ports.
struct AmpSettings {
    std::filesystem::path logFile = "./swdl.log";
    std::string mqttHost = "127.0.0.1";
    std::uint16_t mqttPort = 1883;
    std::ostream* console = nullptr;  // the device logger's console output; nullptr: stdout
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
    explicit AmpInterfaceTemplate(AmpSettings settings = {});
    ~AmpInterfaceTemplate();
    AmpInterfaceTemplate(const AmpInterfaceTemplate&) = delete;
    AmpInterfaceTemplate& operator=(const AmpInterfaceTemplate&) = delete;

    std::string AmpInterfaceName = "AMP";

    // Start-up steps, in this order.
    common::Status LoadConfig();
    common::Status MqttLoad();

    /// Publishes one time-stamped line to "mcu/log" if the MQTT client connected at start-up.
    void MqttLog(std::string_view text);

    /// True while the amplifier is connected; never an error.
    bool IsOpen() const { return !closing_.load(); }

    /// True while the serial transport holds an open port.
    bool TransportOpen() const;

    /// The serial transport's device path.
    void SetDevPath(const std::string& path);
    std::string DevPath() const;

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

private:
    // Handlers of the request bridge. A command byte or module without a handler falls
    // through to the bridge's default answer (the empty reply).
    using PayloadHandler = std::function<std::string(AmpInterfaceTemplate&, std::string_view)>;
    using WriteHandler = std::function<void(AmpInterfaceTemplate&, std::string_view)>;
    using ModuleHandler =
        std::function<common::Result<std::string>(AmpInterfaceTemplate&, const std::string&)>;
    void registerBridgeHandlers();

    std::map<std::uint8_t, PayloadHandler> readHandlers_;    // written by the constructor only
    std::map<std::uint8_t, WriteHandler> writeHandlers_;     // written by the constructor only
    std::map<std::string, ModuleHandler> moduleHandlers_;    // written by the constructor only

    const AmpSettings settings_;
    std::unique_ptr<MqttPublisher> mqttClient_;  // written at start-up only
    bool mqttValid_ = false;                     // written at start-up only

    std::atomic<bool> closing_{true};

    mutable std::mutex devPathMu_;
    std::string devPath_ = "/dev/ttyUSB0";  // guarded by devPathMu_
};

}  // namespace amp
