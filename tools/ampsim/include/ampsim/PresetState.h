#pragma once

#include <cstdint>
#include <vector>

namespace ampsim {

/// Size of the simulated scene memory.
inline constexpr std::uint32_t kSceneMemorySize = 4096;

/// The simulated amplifier's scene memory. (The presets themselves are in TuneState; the
/// device starts with six of them: 1 "主场景", 2 "Concert", 3 "会议室", 4 valid without a name,
/// 5 empty, 6 a name of 20 bytes whose last byte is the first half of a character.)
struct PresetState {
    std::vector<std::uint8_t> SceneMemory = std::vector<std::uint8_t>(kSceneMemorySize, 0xFF);
    int SceneWrites = 0;  // scene write requests served
    int SceneErases = 0;  // scene erase requests served
};

}  // namespace ampsim
