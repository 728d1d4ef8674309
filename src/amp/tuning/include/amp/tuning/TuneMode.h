#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace amp::link {
class Link;
}

namespace amp::tuning {

/// The clip indicator's answer when it could not be read.
inline constexpr const char* kCliperFailed = R"({"rc":1,"cliper":0})";

/// Tune mode: calling, storing and deleting a numbered preset, the clip indicator and the
/// amplifier's log level.
///
/// Threads: any request task; no state of its own.
class TuneMode {
public:
    explicit TuneMode(link::Link& link) : link_(link) {}

    std::string AmpPreset(std::string_view body);
    common::Result<std::string> AmpTuneMode(std::int32_t mode, std::int32_t preset);
    common::Result<std::string> AmpTuneCliperStatus();
    common::Status AmpTuneLog(std::string_view body);
    common::Status AmpTuneLogLevel(std::int32_t level);

private:
    link::Link& link_;
};

}  // namespace amp::tuning
