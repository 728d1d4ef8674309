#include "amp/AmpInterfaceTemplate.h"

#include <chrono>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "MqttPublisher.h"
#include "common/Console.h"
#include "logger/DeviceLogger.h"

namespace amp {
namespace {

constexpr const char* kMqttLogTopic = "mcu/log";

// Local time as 2026-03-01 14:05:09.042.
std::string localTimeWithMillis(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto millis = duration_cast<milliseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::shared_ptr<spdlog::logger> createLogger(const std::filesystem::path& file,
                                             std::string_view level, std::ostream& console) {
    auto log = logger::NewDeviceLogger(file, level, console);
    log->info("================== DefaultLogger init success=====================");
    return log;
}

}  // namespace

AmpInterfaceTemplate::AmpInterfaceTemplate(AmpSettings settings) : settings_(std::move(settings)) {
    registerBridgeHandlers();
}

AmpInterfaceTemplate::~AmpInterfaceTemplate() = default;

common::Status AmpInterfaceTemplate::LoadConfig() {
    Logger = createLogger(settings_.logFile, "debug",
                          settings_.console ? *settings_.console : std::cout);
    Slogger = Logger;
    mqttValid_ = false;
    closing_ = true;
    return common::Ok();
}

common::Status AmpInterfaceTemplate::MqttLoad() {
    auto client = MqttPublisher::Connect(settings_.mqttHost, settings_.mqttPort);
    if (client.Ok()) {
        mqttClient_ = std::move(client).Value();
        mqttValid_ = true;
    } else {
        common::ConsolePrint("token error " + client.Err().Text() + "\r\n");
        mqttValid_ = false;
    }
    MqttLog("============MCU Console Log =====================");
    return common::Ok();
}

void AmpInterfaceTemplate::MqttLog(std::string_view text) {
    if (!mqttValid_) return;
    std::string payload = localTimeWithMillis(std::chrono::system_clock::now());
    payload += ": ";
    payload += text;
    mqttClient_->Publish(kMqttLogTopic, payload);
}

bool AmpInterfaceTemplate::TransportOpen() const {
    // No serial transport is attached yet, so no port can be open.
    return false;
}

void AmpInterfaceTemplate::SetDevPath(const std::string& path) {
    std::lock_guard lk(devPathMu_);
    devPath_ = path;
}

std::string AmpInterfaceTemplate::DevPath() const {
    std::lock_guard lk(devPathMu_);
    return devPath_;
}

}  // namespace amp
