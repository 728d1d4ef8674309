#pragma once

#include <filesystem>
#include <string>

#include "common/Result.h"

namespace amp::link {
class Link;
}

namespace amp::tuning {

/// Preset call: the whole active parameter set read from the amplifier, kept as an Intel HEX
/// file with its checksum, and answered to the GUI as the parameter document.
///
/// Threads: any request task and the scene read's job.
class PresetCall {
public:
    /// `defaultEqFile`: where the last parameter set read is kept.
    PresetCall(link::Link& link, std::filesystem::path defaultEqFile)
        : link_(link), defaultEqFile_(std::move(defaultEqFile)) {}

    common::Result<std::string> AmpTuneCallPreset();

private:
    link::Link& link_;
    const std::filesystem::path defaultEqFile_;
};

}  // namespace amp::tuning
