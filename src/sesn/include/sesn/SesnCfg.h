#pragma once

#include <chrono>

#include "mgmt/MgmtProto.h"

namespace sesn {

using mgmt::MgmtProto;

/// Session configuration.
struct SesnCfg {
    mgmt::MgmtProto MgmtProto = mgmt::MgmtProto::Nmp;
};

/// Transmit options of one call: the wait for one response and the number of attempts
/// (0 and 1 both mean one attempt).
struct TxOptions {
    std::chrono::milliseconds Timeout{0};
    int Tries = 0;

    bool operator==(const TxOptions&) const = default;
};

/// The options commands start with: 500 ms and 2 tries.
inline constexpr TxOptions kDefaultTxOptions{std::chrono::milliseconds(500), 2};

}  // namespace sesn
