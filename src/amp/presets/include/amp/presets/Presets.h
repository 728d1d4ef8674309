#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "amp/presets/ListItem.h"
#include "common/Result.h"

namespace amp::link {
class Link;
}
namespace platform {
class TextEncoding;
}

namespace amp::presets {

/// Presets: the list of the six presets with their names and checksums, reading one, and
/// calling, storing or deleting one under a name.
///
/// Threads: any request task and the scene read's job; no state of its own.
class Presets {
public:
    /// `nameEncoding`: the encoding of preset names on the device.
    Presets(link::Link& link, std::shared_ptr<const platform::TextEncoding> nameEncoding)
        : link_(link), nameEncoding_(std::move(nameEncoding)) {}

    std::string AmpPreset2(std::string_view payload);
    std::string PresetAllRead(std::string_view body);
    std::string PresetAllParamRead(std::string_view body);
    std::string PresetRead(std::string_view body);
    std::string PresetWrite(std::string_view body);
    /// The six presets in order; fails (after printing it) when a name cannot be decoded.
    common::Result<std::vector<ListItem>> PresetList();

private:
    link::Link& link_;
    const std::shared_ptr<const platform::TextEncoding> nameEncoding_;
};

}  // namespace amp::presets
