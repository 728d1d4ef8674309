#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hexa/Image.h"

namespace eq::testutil {

using Bytes = std::vector<std::uint8_t>;

// The bytes of the image from `addr` on, when one run covers exactly [addr, addr + len).
inline std::optional<Bytes> Only(const hexa::Image& image, std::uint32_t addr, std::size_t len) {
    if (image.Runs().size() != 1) return std::nullopt;
    const auto& run = image.Runs()[0];
    if (run.addr != addr || run.data.size() != len) return std::nullopt;
    return run.data;
}

}  // namespace eq::testutil
