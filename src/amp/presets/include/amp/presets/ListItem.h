#pragma once

#include <cstdint>
#include <string>

namespace amp::presets {

/// One entry of the preset list: preset number (1 to 6), whether the device holds a valid
/// preset there, its name in UTF-8 and its checksum.
struct ListItem {
    std::int32_t Preset = 0;
    bool Valid = false;
    std::string Name;
    std::int64_t Crc = 0;

    bool operator==(const ListItem&) const = default;
};

}  // namespace amp::presets
