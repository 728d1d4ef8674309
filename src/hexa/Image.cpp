/*
 * Holds a sparse image in two forms that hand the bytes to each other. Adding a block first moves
 * laid-out runs into the address-ordered map, tests the block against its two neighbours there,
 * then joins it to whichever of them it touches. Reading the runs moves the map's bytes back into
 * the vector, which comparison and the summary also trigger, although they are const. The size is
 * counted from either form without converting it.
 */
#include "hexa/Image.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace hexa {

namespace {

common::Error overlapError(std::uint32_t addr, std::size_t size, std::uint32_t runAddr,
                           std::size_t runSize) {
    char text[96];
    std::snprintf(text, sizeof text, "block 0x%X+%zu overlaps the run 0x%X+%zu", addr, size,
                  runAddr, runSize);
    return common::Error(common::ErrorKind::InvalidArgument, text);
}

template <class Bytes, class It>
void append(Bytes& to, It first, It last) {
    to.insert(to.end(), first, last);
}

}  // namespace

std::vector<std::uint8_t> Image::Growing::TakeBytes() {
    if (below.empty()) return std::move(from);
    // `below` holds the lower bytes backwards. After {3} at 12 and then {1, 2} at 10 it is {2, 1};
    // reversed and followed by `from` it gives {1, 2, 3}.
    std::reverse(below.begin(), below.end());
    append(below, from.begin(), from.end());
    from = {};
    return std::move(below);
}

common::Status Image::Add(std::uint32_t addr, std::span<const std::uint8_t> data) {
    if (data.empty()) return common::Ok();
    // 64 bits, because a block may end exactly at 2^32: one byte at 0xFFFFFFFF has the end
    // 0x100000000, which would wrap to 0 in 32 bits.
    const std::uint64_t begin = addr;
    const std::uint64_t end = begin + data.size();
    if (end > (std::uint64_t{1} << 32)) {
        return common::Error(common::ErrorKind::InvalidArgument,
                             "block runs past the end of the address space");
    }
    startGrowing();
    // The first run that starts after the block's start, and the one before it: the only two
    // that can overlap or touch the block.
    const auto upper = growing_.upper_bound(addr);
    const auto lower = upper == growing_.begin() ? growing_.end() : std::prev(upper);
    const auto none = growing_.end();
    const auto endOf = [](GrowingMap::const_iterator it) {
        return std::uint64_t{it->first} + it->second.Size();
    };
    // A run that starts exactly at `addr` is found here, not as `upper`; runs are never empty, so
    // its end lies past `begin`.
    if (lower != none && endOf(lower) > begin)
        return overlapError(addr, data.size(), lower->first, lower->second.Size());
    if (upper != none && upper->first < end)
        return overlapError(addr, data.size(), upper->first, upper->second.Size());
    const bool joinsLower = lower != none && endOf(lower) == begin;
    const bool joinsUpper = upper != none && upper->first == end;
    join(joinsLower ? lower : none, addr, data, joinsUpper ? upper : none);
    return common::Ok();
}

void Image::join(GrowingMap::iterator lower, std::uint32_t addr, std::span<const std::uint8_t> data,
                 GrowingMap::iterator upper) {
    const auto none = growing_.end();
    // A run that grows downwards takes a new start: its node is moved to the new key, its bytes
    // stay where they are.
    const auto restart = [&](GrowingMap::iterator run, std::uint32_t at) {
        auto node = growing_.extract(run);
        node.key() = at;
        growing_.insert(std::move(node));
    };
    if (lower != none && upper != none) {
        // The block bridges two runs. The smaller one is copied into the larger, so a byte is
        // copied again only into a run at least twice as large as the one it left.
        if (lower->second.Size() >= upper->second.Size()) {
            auto& to = lower->second.from;
            append(to, data.begin(), data.end());
            const auto bytes = upper->second.TakeBytes();
            append(to, bytes.begin(), bytes.end());
            growing_.erase(upper);
        } else {
            // `below` grows away from the run, so the bytes nearest to it go in first. With {1} at
            // 10, the block {2, 3} at 11 and {4, 5} at 13, it becomes {3, 2, 1} and the run then
            // starts at 10.
            auto& to = upper->second.below;
            append(to, data.rbegin(), data.rend());
            const auto bytes = lower->second.TakeBytes();
            append(to, bytes.rbegin(), bytes.rend());
            // Copied before the erase ends the iterator. The erase must precede the restart, since
            // inserting a node under a key still in use would fail.
            const std::uint32_t at = lower->first;
            growing_.erase(lower);
            restart(upper, at);
        }
    } else if (lower != none) {
        append(lower->second.from, data.begin(), data.end());
    } else if (upper != none) {
        append(upper->second.below, data.rbegin(), data.rend());
        restart(upper, addr);
    } else {
        growing_.emplace(addr, Growing{{}, {data.begin(), data.end()}});
    }
}

void Image::startGrowing() {
    for (Run& run : runs_)
        growing_.emplace_hint(growing_.end(), run.addr, Growing{{}, std::move(run.data)});
    // Moved-from runs must not stay behind, or the next layout would append to them.
    runs_ = {};
}

// Returns `runs_` itself, so a later addition that reaches startGrowing() empties what the
// caller's reference shows.
const std::vector<Run>& Image::Runs() const {
    if (!growing_.empty()) {
        runs_.reserve(growing_.size());
        for (auto& [addr, run] : growing_) runs_.push_back(Run{addr, run.TakeBytes()});
        growing_.clear();
    }
    return runs_;
}

// Both sides are laid out first, so the order and the pieces in which equal bytes were added make
// no difference.
bool Image::operator==(const Image& other) const {
    return Runs() == other.Runs() && start_ == other.start_ && startSet_ == other.startSet_;
}

std::size_t Image::Size() const {
    std::size_t n = 0;
    for (const auto& r : runs_) n += r.data.size();
    for (const auto& [addr, run] : growing_) n += run.Size();
    return n;
}

std::string Image::Describe() const {
    std::string out = "{Start:";
    char buf[48];
    if (startSet_) {
        std::snprintf(buf, sizeof buf, "0x%X", start_);
        out += buf;
    } else {
        out += "unset";
    }
    out += " Runs:[";
    const auto& runs = Runs();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%X+%zu", i == 0 ? "" : " ", runs[i].addr,
                      runs[i].data.size());
        out += buf;
    }
    out += "]}";
    return out;
}

}  // namespace hexa
