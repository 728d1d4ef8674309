#pragma once

#include <string_view>

namespace nmserial {

/// The version text that the amplifier's firmware reports to the version request. The device
/// link accepts a device only when its answer equals this text exactly; the simulated
/// amplifier reports it unless told to pretend otherwise.
inline constexpr std::string_view kDeviceIdentity = "AMP01";

}  // namespace nmserial
