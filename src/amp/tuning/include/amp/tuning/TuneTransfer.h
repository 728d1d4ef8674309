#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amp/tuning/WriteTaskCounters.h"
#include "common/Result.h"

namespace amp::link {
class Link;
}

namespace amp::tuning {

/// Parameter transfer: a JSON document encoded into a parameter image and written to the
/// amplifier run by run in chunks, byte ranges read back in chunks and decoded, and the two
/// small requests around them (EQ write, DSP channel configuration).
///
/// Threads: any request task; the device exchanges are serialised below the link, the
/// counters have their own lock.
class TuneTransfer {
public:
    explicit TuneTransfer(link::Link& link) : link_(link) {}

    common::Status AmpTuneEQWrite(std::string_view document);
    common::Status AmpTuneEQMultiWrite(std::uint32_t address, std::span<const std::uint8_t> data);
    common::Result<std::vector<std::uint8_t>> AmpTuneEQMultiRead(std::uint32_t address,
                                                                 std::uint32_t length);
    common::Result<std::string> AmpTuneEQRead(std::uint32_t address, std::uint32_t length);
    std::string AmpEQWrite(std::string_view body);
    std::string AmpDSPChCfg(std::string_view body);
    /// The write-task counters (requested, succeeded, failed).
    WriteTaskCounts TuneWriteCounts() const { return writeTasks_.Get(); }

private:
    link::Link& link_;
    WriteTaskCounters writeTasks_;
};

}  // namespace amp::tuning
