/*
 * Builds the service's configuration from the process environment.
 */
#include "Config.h"

#include <cstdlib>

namespace cmd::amp {
namespace {

std::string envOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // The null test must come first: getenv returns null for an unset name.
    return value && *value ? value : fallback;
}

}  // namespace

Config loadConfig() {
    return {envOr("OVRA_AMP_LOG_LEVEL", "info"), envOr("OVRA_AMP_GRPC_PORT", "5001"),
            envOr("OVRA_AMP_GRPC_REFLECTION", "") == "1"};
}

}  // namespace cmd::amp
