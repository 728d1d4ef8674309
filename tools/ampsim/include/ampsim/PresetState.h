#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ampsim {

/// One of the device's six presets: a whole parameter memory with its name and checksum.
struct StoredPreset {
    bool Valid = false;
    std::string Name;                  // GB18030 bytes as the device keeps them, at most 20
    std::uint32_t Crc = 0;             // CRC-16 of Params, set when the preset is stored
    std::vector<std::uint8_t> Params;  // the parameter memory a call makes live
};

/// Size of the simulated scene memory.
inline constexpr std::uint32_t kSceneMemorySize = 4096;
/// Result code of a call or read of a preset that holds nothing.
inline constexpr std::int64_t kRcPresetEmpty = 1;

/// What the simulated amplifier keeps for presets and scenes. The six presets start as:
/// 1 "主场景", 2 "Concert", 3 "会议室", 4 valid without a name, 5 empty (not valid), 6 a name
/// of 20 bytes whose last byte is the first half of a character ("Backup-" and seven "备" cut).
struct PresetState {
    std::array<StoredPreset, 6> Presets;
    std::vector<std::uint8_t> SceneMemory;  // kSceneMemorySize bytes, erased to 0xFF
    int SceneWrites = 0;                    // scene write requests served
    int SceneErases = 0;                    // scene erase requests served

    PresetState();
};

}  // namespace ampsim
