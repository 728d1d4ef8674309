#pragma once

#include <string>

namespace cmd::amp {

/// The service's whole configuration: two environment variables.
struct Config {
    std::string logLevel;  // OVRA_AMP_LOG_LEVEL, default "info"
    std::string grpcPort;  // OVRA_AMP_GRPC_PORT, default "5001"
};

/// Reads the two variables; an unset or empty variable takes its default.
Config loadConfig();

}  // namespace cmd::amp
