#include "amp/link/LogPublisher.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "amp/link/MqttPublisher.h"
#include "common/Console.h"

namespace amp::link {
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

}  // namespace

LogPublisher::LogPublisher(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

LogPublisher::~LogPublisher() = default;

common::Status LogPublisher::MqttLoad() {
    auto client = MqttPublisher::Connect(host_, port_);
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

void LogPublisher::MqttLog(std::string_view text) {
    if (!mqttValid_) return;
    std::string payload = localTimeWithMillis(std::chrono::system_clock::now());
    payload += ": ";
    payload += text;
    mqttClient_->Publish(kMqttLogTopic, payload);
}

}  // namespace amp::link
