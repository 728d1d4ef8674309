#pragma once

// Preset names: GB18030 in at most 20 bytes on the device, UTF-8 towards the GUI.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/Result.h"
#include "platform/TextEncoding.h"

namespace amp::presets {

/// The most bytes a preset name takes on the device.
inline constexpr std::size_t kPresetNameMax = 20;

/// Runs `converter` over the whole `text` in pieces of at most 4096 bytes; the converted bytes,
/// or the converter's error and nothing.
common::Result<std::string> transformString(platform::TextConverter& converter,
                                            std::string_view text);

/// The UTF-8 name of the device's name bytes: the first 20 bytes decoded, then every
/// replacement character (what invalid bytes and a character cut at the border decode to),
/// surrogate and value past U+10FFFF dropped. Fails only when the decoder fails.
common::Result<std::string> PresetNameFromDevice(const platform::TextEncoding& encoding,
                                                 std::string_view deviceName);

/// The device's name bytes of a UTF-8 name: encoded, then cut to 20 bytes (a character may be
/// split; the reading side drops the broken tail). Fails when the name is not UTF-8.
common::Result<std::string> PresetNameToDevice(const platform::TextEncoding& encoding,
                                               std::string_view name);

}  // namespace amp::presets
