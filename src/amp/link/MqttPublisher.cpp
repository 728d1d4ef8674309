#include "amp/link/MqttPublisher.h"

#include "common/Console.h"

namespace amp::link {

void MqttPublisher::drop(const std::string& topic, const std::string& why) {
    // The first drop and every thousandth after it make a console line, so that a broker that
    // stays away cannot flood the console: the count says how many went.
    const auto n = ++dropped_;
    if (n == 1 || n % 1000 == 0) {
        common::ConsolePrint("mqtt: message to " + topic + " dropped (" + why + ", " +
                             std::to_string(n) + " dropped)\r\n");
    }
}

}  // namespace amp::link
