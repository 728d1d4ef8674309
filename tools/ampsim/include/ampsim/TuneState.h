#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ampsim {

/// Result code of a preset call or read of a preset slot that holds no preset.
inline constexpr std::int64_t kRcEmptyPreset = 4;
/// Preset numbers the device keeps; 0 and anything above 6 are out of range.
inline constexpr std::int32_t kFirstPreset = 1;
inline constexpr std::int32_t kLastPreset = 6;

/// One tune write as the device received it, for tests to read back.
struct TuneWriteRecord {
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::int32_t Op = 0;
    std::int64_t Rc = 0;  // what the device answered
    bool operator==(const TuneWriteRecord&) const = default;
};

/// One tune mode write (call 0, store 1, delete 2) as received.
struct TuneModeRecord {
    std::int32_t Type = 0;
    std::int32_t Preset = 0;
    std::string Name;
    bool operator==(const TuneModeRecord&) const = default;
};

/// A stored preset: a copy of the parameter memory under a name.
struct StoredPreset {
    bool Valid = false;
    std::string Name;
    std::vector<std::uint8_t> Memory;
};

/// What the simulated amplifier keeps for tuning: the six presets, the clip indicator, the
/// log level, and records of the tune writes and tune mode writes it received (the newest
/// kRecordKeep at least).
struct TuneState {
    std::array<StoredPreset, kLastPreset + 1> Presets;  // index = preset number; 0 unused
    std::int32_t Cliper = 0;                            // clip indicator reported
    std::int32_t LogLevel = 0;                          // last level written
    std::vector<TuneWriteRecord> Writes;
    std::vector<TuneModeRecord> Modes;
};

class Device;
/// Registers tune info, tune write (recorded, with the refusal switch), tune mode read and
/// write, clip status and log level on `device`.
void RegisterTuneHandlers(Device& device);

}  // namespace ampsim
