#pragma once

// The GUI's command bytes: the first byte of a SerialRead or SerialWrite request names the
// handler that takes the rest. This table is the one place a byte's number is written; the
// bridge registers its handlers from it, ovractl builds its requests from it, and the API
// reference (docs/api.md) is checked against it.
//
// Header-only and free of the service's types, so that the client and the tests can read it
// without linking the service.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace amp::bridge {

/// One command byte: its number, its name, the handlers that take it in a SerialRead and in a
/// SerialWrite request (empty where that direction does nothing with it), and one request with
/// its reply as the reference shows them.
struct CommandByte {
    std::uint8_t value;
    std::string_view name;
    std::string_view readHandler;   // SerialRead
    std::string_view writeHandler;  // SerialWrite
    std::string_view request;       // the payload after the byte, as an example
    std::string_view reply;         // the reply to that request
};

inline constexpr std::uint8_t kParameterSet = 1;
inline constexpr std::uint8_t kLinkStatus = 3;
inline constexpr std::uint8_t kTunePreset = 4;
inline constexpr std::uint8_t kDeviceLogLevel = 5;
inline constexpr std::uint8_t kClipStatus = 6;
inline constexpr std::uint8_t kImageManage = 7;
inline constexpr std::uint8_t kSmsManage = 8;
inline constexpr std::uint8_t kOvraManage = 9;
inline constexpr std::uint8_t kPreset2 = 10;
inline constexpr std::uint8_t kPasswordManage = 11;
inline constexpr std::uint8_t kEqWrite = 13;
inline constexpr std::uint8_t kSceneManage = 16;
inline constexpr std::uint8_t kDspChannelCfg = 19;
inline constexpr std::uint8_t kMute = 30;
inline constexpr std::uint8_t kReset = 31;

// clang-format off
inline constexpr std::array kCommandBytes{
    CommandByte{kParameterSet, "ParameterSet", "AmpTuneCallPreset", "AmpTuneEQWrite", "", ""},
    CommandByte{kLinkStatus, "LinkStatus", "link status", "", "", R"({"rc":0})"},
    CommandByte{kTunePreset, "TunePreset", "AmpPreset", "", "", ""},
    CommandByte{kDeviceLogLevel, "DeviceLogLevel", "", "AmpTuneLog", "", ""},
    CommandByte{kClipStatus, "ClipStatus", "AmpTuneCliperStatus", "", "", ""},
    CommandByte{kImageManage, "ImageManage", "AmpImageManage", "", "", ""},
    CommandByte{kSmsManage, "SmsManage", "AmpSmsManage", "", "", ""},
    CommandByte{kOvraManage, "OvraManage", "OvraManage", "",
                R"({"method":"version","type":"read","body":{}})",
                R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})"},
    CommandByte{kPreset2, "Preset2", "AmpPreset2", "", "", ""},
    CommandByte{kPasswordManage, "PasswordManage", "AmpPasswordManage", "", "", ""},
    CommandByte{kEqWrite, "EqWrite", "AmpEQWrite", "", "", ""},
    CommandByte{kSceneManage, "SceneManage", "AmpSceneManage", "", "", ""},
    CommandByte{kDspChannelCfg, "DspChannelCfg", "AmpDSPChCfg", "", "", ""},
    CommandByte{kMute, "Mute", "AmpMute", "", "", ""},
    CommandByte{kReset, "Reset", "AmpReset", "", "", ""},
};
// clang-format on

/// The table's entry for a byte; none for a byte that has no handler of its own (a SerialRead
/// request with such a byte goes to the module requests as a whole JSON text).
constexpr std::optional<CommandByte> FindCommandByte(std::uint8_t value) {
    for (const auto& entry : kCommandBytes) {
        if (entry.value == value) return entry;
    }
    return std::nullopt;
}

}  // namespace amp::bridge
