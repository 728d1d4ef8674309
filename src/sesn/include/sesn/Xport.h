#pragma once

#include <cstdint>
#include <span>

#include "common/Result.h"
#include "sesn/Sesn.h"
#include "sesn/SesnCfg.h"

namespace sesn {

/// A transport that sessions run on.
class Xport {
public:
    virtual ~Xport() = default;
    /// A new, unopened session on this transport.
    virtual common::Result<SesnPtr> BuildSesn(const SesnCfg& cfg) = 0;
    virtual common::Status Start() = 0;
    virtual common::Status Stop() = 0;
    /// Writes one encoded message.
    virtual common::Status Tx(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace sesn
