#include "hexa/Image.h"

#include <algorithm>
#include <cstdio>

namespace hexa {

common::Status Image::Add(std::uint32_t addr, std::span<const std::uint8_t> data) {
    if (data.empty()) return common::Ok();
    const std::uint64_t begin = addr;
    const std::uint64_t end = begin + data.size();
    if (end > (std::uint64_t{1} << 32)) {
        return common::Error(common::ErrorKind::InvalidArgument,
                             "block runs past the end of the address space");
    }
    // The first run that ends after the new block begins: the only one that can overlap it.
    auto next = std::partition_point(runs_.begin(), runs_.end(),
                                     [&](const Run& r) { return r.End() <= begin; });
    if (next != runs_.end() && next->addr < end) {
        char text[96];
        std::snprintf(text, sizeof text, "block 0x%X+%zu overlaps the run 0x%X+%zu", addr,
                      data.size(), next->addr, next->data.size());
        return common::Error(common::ErrorKind::InvalidArgument, text);
    }
    const bool joinsNext = next != runs_.end() && next->addr == end;
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (prev->End() == begin) {
            prev->data.insert(prev->data.end(), data.begin(), data.end());
            if (joinsNext) {
                prev->data.insert(prev->data.end(), next->data.begin(), next->data.end());
                runs_.erase(next);
            }
            return common::Ok();
        }
    }
    if (joinsNext) {
        next->data.insert(next->data.begin(), data.begin(), data.end());
        next->addr = addr;
        return common::Ok();
    }
    runs_.insert(next, Run{addr, std::vector<std::uint8_t>(data.begin(), data.end())});
    return common::Ok();
}

std::size_t Image::Size() const {
    std::size_t n = 0;
    for (const auto& r : runs_) n += r.data.size();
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
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s0x%X+%zu", i == 0 ? "" : " ", runs_[i].addr,
                      runs_[i].data.size());
        out += buf;
    }
    out += "]}";
    return out;
}

}  // namespace hexa
