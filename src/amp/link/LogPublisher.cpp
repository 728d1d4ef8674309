/*
 * Sends timestamped log lines to a broker topic. MqttLoad connects and records the outcome in
 * mqttValid_, which MqttLog checks before publishing, so after a failed connect log lines are
 * discarded without an error to the caller.
 */
#include "amp/link/LogPublisher.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "amp/link/MqttPublisher.h"
#include "common/Console.h"
#include "common/LocalTime.h"

namespace amp::link {
namespace {

constexpr const char* kMqttLogTopic = "mcu/log";

// Local time as 2026-03-01 14:05:09.042.
std::string localTimeWithMillis(std::chrono::system_clock::time_point t) {
    const auto f = common::SplitTime(t, common::TimeZone::Local);
    return fmt::format("{}.{:03}", common::DateTimeText(f.calendar, ' ', ':'), f.Millis());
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
    // Passes the same check as other lines, so a failed connect skips it; the Ok below is returned
    // either way.
    MqttLog("============MCU Console Log =====================");
    return common::Ok();
}

void LogPublisher::MqttLog(std::string_view text) {
    // mqttClient_ is assigned only on a successful connect, so this test must precede its use
    // below.
    if (!mqttValid_) return;
    std::string payload = localTimeWithMillis(std::chrono::system_clock::now());
    payload += ": ";
    payload += text;
    mqttClient_->Publish(kMqttLogTopic, payload);
}

}  // namespace amp::link
