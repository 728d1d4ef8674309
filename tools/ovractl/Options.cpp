/*
 * Turns option text into checked values: a time in milliseconds, a port, or a host with its port,
 * with a usage error that quotes the rejected text.
 */
#include "ovractl/Options.h"

#include <algorithm>

#include "CommandSupport.h"

namespace ovractl {

common::Result<std::chrono::milliseconds> ParseSeconds(std::string_view option,
                                                       std::string_view text) {
    const auto value = ReadNumber<double>(text);
    // A day is far beyond any call or option this tool makes; it also keeps the conversion exact.
    if (!value || *value <= 0 || *value > 86'400)
        return usage("bad value \"" + std::string(text) + "\" for " + std::string(option) +
                     ": expected a number of seconds greater than 0");
    // Rounds to the nearest millisecond: 1.5 gives 1500. A tiny positive value such as 0.0004
    // rounds to 0 and is raised to 1, so that a timeout never becomes zero.
    const auto ms = static_cast<std::int64_t>(std::llround(*value * 1000.0));
    return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

common::Result<std::uint16_t> ParsePort(std::string_view option, std::string_view text) {
    const auto value = ReadNumber<std::int64_t>(text);
    // Port 0 is refused. The check comes before the cast, which would otherwise wrap 65537 to 1.
    if (!value || *value < 1 || *value > 65535)
        return usage("bad port \"" + std::string(text) + "\"" +
                     (option.empty() ? "" : " for " + std::string(option)) +
                     ": expected a number from 1 to 65535");
    return static_cast<std::uint16_t>(*value);
}

common::Result<HostPort> SplitHostPort(std::string_view text) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:1883"
    // gives host "::1", without the brackets, and port 1883.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return usage("\"" + std::string(text) + "\" is not host:port");
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return usage("\"" + std::string(text) + "\" has no host");
    auto port = ParsePort({}, text.substr(colon + 1));
    if (!port.Ok()) return port.Err();
    return HostPort{std::string(host), *port};
}

}  // namespace ovractl
