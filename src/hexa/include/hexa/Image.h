#pragma once

#include <cstdint>
#include <map>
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
///
/// Adding costs the block's size plus a logarithm of the number of runs, in any address order:
/// while blocks are added the runs sit in an address-ordered map, and a run keeps the bytes
/// added before its start apart (in reverse), so that neither a block below a run nor a new
/// lowest run moves what is already there. `Runs()` lays them out once, on its first call after
/// an addition.
///
/// Not thread-safe, not even for two readers (`Runs()` may lay the runs out); an image belongs
/// to one request.
class Image {
public:
    /// Adds `data` at `addr`. Errors (InvalidArgument), image unchanged: the block overlaps
    /// bytes already present, or it runs past the end of the 32-bit address space. An empty
    /// block changes nothing.
    common::Status Add(std::uint32_t addr, std::span<const std::uint8_t> data);

    /// The runs in address order.
    const std::vector<Run>& Runs() const;
    bool Empty() const { return runs_.empty() && growing_.empty(); }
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

    bool operator==(const Image& other) const;

private:
    // A run while blocks are being added: its bytes are reverse(below) followed by `from`.
    struct Growing {
        std::vector<std::uint8_t> below;  // bytes added before the run's first start, reversed
        std::vector<std::uint8_t> from;   // the rest, in address order

        std::size_t Size() const { return below.size() + from.size(); }
        std::vector<std::uint8_t> TakeBytes();
    };
    using GrowingMap = std::map<std::uint32_t, Growing>;

    void startGrowing();
    // Adds a block that overlaps nothing, joined to `lower` and `upper` where they are not end.
    void join(GrowingMap::iterator lower, std::uint32_t addr, std::span<const std::uint8_t> data,
              GrowingMap::iterator upper);

    // The bytes are in exactly one of the two: `growing_` after an addition, `runs_` after a
    // call of Runs() (and while the image is empty).
    mutable std::vector<Run> runs_;
    mutable GrowingMap growing_;
    std::uint32_t start_ = 0;
    bool startSet_ = false;
};

}  // namespace hexa
