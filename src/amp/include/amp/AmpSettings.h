#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "amp/link/LinkSettings.h"
#include "platform/TextEncoding.h"

namespace amp {

/// The settings of the device link object: the link's own (see link::LinkSettings), where the
/// log publisher connects, and what presets and the preset call use. The service uses the
/// defaults; tests point them at temporary files, free ports and pseudo-terminals.
struct AmpSettings : link::LinkSettings {
    std::string mqttHost = "127.0.0.1";
    std::uint16_t mqttPort = 1883;

    /// Where a preset call keeps the last parameter set it read.
    std::filesystem::path defaultEqFile = "DefaultEQ.hex";
    /// The encoding of preset names on the device; GB18030 when empty.
    std::shared_ptr<const platform::TextEncoding> presetNameEncoding;
};

}  // namespace amp
