#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "eq/EqService.h"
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

// A codec of the 16-output layout or of the 12-output one, with its console trace off.
inline std::unique_ptr<EqCodec> MakeCodec(bool layout16) {
    std::unique_ptr<EqCodec> codec;
    if (layout16) {
        codec = std::make_unique<EqService>();
    } else {
        codec = std::make_unique<EqService12ch>();
    }
    codec->SetTrace(nullptr);
    return codec;
}

}  // namespace eq::testutil
