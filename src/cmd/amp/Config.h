#pragma once

#include <string>

namespace cmd::amp {

/// The service's whole configuration: two environment variables.
struct Config {
    std::string logLevel;  // OVRA_AMP_LOG_LEVEL, default "info"
    std::string grpcPort;  // OVRA_AMP_GRPC_PORT, default "5001"
    /// OVRA_AMP_GRPC_REFLECTION: "1" serves gRPC server reflection beside ovra.Greeter, for
    /// developers' gRPC tools; unset (the default) or any other value serves ovra.Greeter only.
    bool grpcReflection = false;
};

/// Reads the variables; an unset or empty variable takes its default.
Config loadConfig();

}  // namespace cmd::amp
