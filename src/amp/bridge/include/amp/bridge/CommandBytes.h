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
    CommandByte{kParameterSet, "ParameterSet", "AmpTuneCallPreset", "AmpTuneEQWrite", "",
                R"({"Biquad":[{"type":"Biquad","channel":0,"param":{"biquad":[{"iBiquad":0,…)"},
    CommandByte{kLinkStatus, "LinkStatus", "link status", "", "", R"({"rc":0})"},
    CommandByte{kTunePreset, "TunePreset", "AmpPreset", "", R"({"type":"store","preset":3})",
                R"({"rc":0})"},
    CommandByte{kDeviceLogLevel, "DeviceLogLevel", "", "AmpTuneLog", R"({"level":2})", "status false"},
    CommandByte{kClipStatus, "ClipStatus", "AmpTuneCliperStatus", "", "", R"({"rc":0,"cliper":0})"},
    CommandByte{kImageManage, "ImageManage", "AmpImageManage", "", R"({"method":"session","type":"read","body":{}})",
                R"({"method":"session","type":"readRsp","rc":0,"body":{"session":1}})"},
    CommandByte{kSmsManage, "SmsManage", "AmpSmsManage", "", R"({"method":"info","type":"read","body":{}})",
                R"({"method":"Info","type":"readRsp","rc":0,"body":{"name":"LV-16K","sw_ver":"1.4.2","sw_crc":1592594996,"hw_ver":"B2"}})"},
    CommandByte{kOvraManage, "OvraManage", "OvraManage", "",
                R"({"method":"version","type":"read","body":{}})",
                R"({"method":"version","type":"readRsp","rc":0,"body":{"version":"0.1.0"}})"},
    CommandByte{kPreset2, "Preset2", "AmpPreset2", "", R"({"method":"preset","type":"read","body":{"preset":2}})",
                R"({"method":"preset","type":"readRsp","rc":0,"body":{"name":"Concert","crc":3877}})"},
    CommandByte{kPasswordManage, "PasswordManage", "AmpPasswordManage", "", R"({"method":"set","type":"write","body":{"password":"1234","addr":0,"len":4}})",
                R"({"method":"passwordSet","type":"writeRsp","rc":0,"body":""})"},
    CommandByte{kEqWrite, "EqWrite", "AmpEQWrite", "", R"({"Delay":[{"channel":1,"param":{"sample":300}}]})",
                std::string_view("\0", 1)},
    CommandByte{kSceneManage, "SceneManage", "AmpSceneManage", "", R"({"method":"query","type":"read","body":{}})",
                R"({"progress":0,"donetasks":0,"numtasks":0})"},
    CommandByte{kDspChannelCfg, "DspChannelCfg", "AmpDSPChCfg", "", R"({"inputchnum":12,"outputchnum":16})",
                std::string_view("\0", 1)},
    CommandByte{kMute, "Mute", "AmpMute", "", R"({"mute":1})", "ok"},
    CommandByte{kReset, "Reset", "AmpReset", "", R"({"reset":1})", "ok"},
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
