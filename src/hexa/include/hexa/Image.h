#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/Result.h"

namespace hexa {

/// One contiguous block of a sparse image.
struct Run {
    std::uint32_t addr = 0;
    std::vector<std::uint8_t> data;

    std::uint64_t End() const { return std::uint64_t{addr} + data.size(); }
    bool operator==(const Run&) const = default;
};

/// A sparse, byte-addressed memory in a 32-bit address space, held as runs sorted by address.
/// A block that overlaps bytes already present is refused (the first writer of a byte wins);
/// blocks that touch a run are joined to it, so the runs never touch or overlap.
/// Not thread-safe; an image belongs to one request.
class Image {
public:
    /// Adds `data` at `addr`. Errors (InvalidArgument), image unchanged: the block overlaps
    /// bytes already present, or it runs past the end of the 32-bit address space. An empty
    /// block changes nothing.
    common::Status Add(std::uint32_t addr, std::span<const std::uint8_t> data);

    const std::vector<Run>& Runs() const { return runs_; }
    bool Empty() const { return runs_.empty(); }
    /// Number of bytes held.
    std::size_t Size() const;

    void SetStart(std::uint32_t addr) {
        start_ = addr;
        startSet_ = true;
    }
    bool HasStart() const { return startSet_; }
    std::uint32_t Start() const { return start_; }

    /// A one-line summary for console traces: start address and the runs as address+length.
    std::string Describe() const;

    bool operator==(const Image&) const = default;

private:
    std::vector<Run> runs_;
    std::uint32_t start_ = 0;
    bool startSet_ = false;
};

}  // namespace hexa
