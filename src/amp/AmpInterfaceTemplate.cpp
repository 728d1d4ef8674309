#include "amp/AmpInterfaceTemplate.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iostream>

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

AmpInterfaceTemplate::AmpInterfaceTemplate(
    AmpSettings settings, std::unique_ptr<commInterface::CommunicationSerial2Template> serial)
    : settings_(std::move(settings)), Serial(std::move(serial)) {
    if (!settings_.portLister)
        settings_.portLister = std::make_shared<platform::SystemPortLister>();
    if (!settings_.portOpener) settings_.portOpener = platform::OpenSerialPort;
    if (!settings_.presetNameEncoding) settings_.presetNameEncoding = platform::Gb18030();
    registerBridgeHandlers();
    liveTune_ = std::make_unique<LiveTuning>();
}

AmpInterfaceTemplate::~AmpInterfaceTemplate() {
    if (liveTune_) liveTune_->Cache.Stop();  // its sends use the link below
    sceneRead_->RequestStop();  // joined as the last member goes, after the link is closed
    if (imageUpdate_) imageUpdate_->Shutdown();  // a firmware job ends before the link closes
    msgChan_.Close();
    {
        std::lock_guard lk(tasksMu_);
        watchdog_.request_stop();
        dltReader_.request_stop();
    }
    relay_.request_stop();
    (void)Stop();
    std::jthread watchdog, reader;
    {
        std::lock_guard lk(tasksMu_);
        watchdog = std::move(watchdog_);
        reader = std::move(dltReader_);
    }
}  // the tasks are joined here, before the members they use go

common::Status AmpInterfaceTemplate::LoadConfig() {
    Logger = createLogger(settings_.logFile, "debug",
                          settings_.console ? *settings_.console : std::cout);
    Slogger = Logger;
    mqttValid_ = false;
    return ConnectConfig();
}

nmserial::XportCfg AmpInterfaceTemplate::xportCfg() const {
    nmserial::XportCfg cfg;
    cfg.DevPath = "/dev/ttyUSB0";
    cfg.Baud = 115200;
    cfg.Mtu = 512;
    cfg.ReadTimeout = std::chrono::seconds(3);
    return cfg;
}

common::Status AmpInterfaceTemplate::ConnectConfig() {
    {
        std::lock_guard lk(linkMu_);
        cachePort_.clear();
    }
    sx_ = std::make_shared<nmserial::SerialXport>(xportCfg(), settings_.portLister,
                                                  settings_.portOpener);
    (void)TCPStart();
    startLiveTuning();
    closing_ = true;
    {
        std::lock_guard lk(sesnRefsMu_);
        sdlt_.reset();
    }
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

bool AmpInterfaceTemplate::TransportOpen() const { return sx_ && sx_->IsStart(); }

void AmpInterfaceTemplate::SetDevPath(const std::string& path) {
    if (sx_) sx_->SetPort(path);
}

std::string AmpInterfaceTemplate::DevPath() const { return sx_ ? sx_->GetPort() : std::string(); }

std::vector<std::string> AmpInterfaceTemplate::GetPortList() {
    return sx_ ? sx_->GetPortList() : std::vector<std::string>{};
}

void AmpInterfaceTemplate::SerialSetName(const std::string& name) {
    if (Serial) (void)Serial->SetPortName(name);
}

std::string AmpInterfaceTemplate::SerialGetName() {
    return Serial ? Serial->GetPortName().ValueOr("") : std::string();
}

commInterface::CommunicationSerial2Template::Outcome AmpInterfaceTemplate::SerialOpen() {
    if (!Serial) return {false, "Not find Valid port"};
    return Serial->Open();
}

commInterface::CommunicationSerial2Template::Outcome AmpInterfaceTemplate::SerialClose() {
    if (!Serial) return {true, "Closed"};
    return Serial->Close();
}

int AmpInterfaceTemplate::SerialWrite(std::span<const std::uint8_t> bytes) {
    return Serial ? Serial->WriteData(bytes) : 0;
}

int AmpInterfaceTemplate::SerialRead(std::span<std::uint8_t> buffer) {
    return Serial && Serial->IsOpen() ? Serial->ReadData(buffer) : 0;
}

bool AmpInterfaceTemplate::HelperPortOpen() const { return Serial && Serial->IsOpen(); }

}  // namespace amp
