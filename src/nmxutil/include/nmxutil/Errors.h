#pragma once

#include <string>

#include "common/Error.h"

namespace nmxutil {

/// Error records of the management protocol layers. Each builds a `common::Error` of its own
/// kind, so callers branch on `Kind()` (a time-out is `ErrorKind::Timeout`), never on the text.

inline constexpr const char* kNmpTimeout = "NMP Timeout";
inline constexpr const char* kRxCoapTimeout = "RxCoap() timed out";
inline constexpr const char* kSesnAlreadyOpen = "Attempt to open an already-open serial session";
inline constexpr const char* kSesnCloseUnopened = "Attempt to close an unopened serial session";
inline constexpr const char* kSesnTxClosed = "Attempt to transmit over closed serial session";
inline constexpr const char* kSesnListenClosed =
    "Attempt to listen for data from closed connection";
inline constexpr const char* kTcpClientsZero = "Tcp Clients is 0";

common::Error RspTimeoutError(std::string text);
common::Error SesnAlreadyOpenError(std::string text);
common::Error SesnClosedError(std::string text);
common::Error XportError(std::string text);

inline bool IsRspTimeout(const common::Error& e) { return e.Is(common::ErrorKind::Timeout); }
inline bool IsSesnAlreadyOpen(const common::Error& e) {
    return e.Is(common::ErrorKind::SesnAlreadyOpen);
}
inline bool IsSesnClosed(const common::Error& e) { return e.Is(common::ErrorKind::SesnClosed); }
inline bool IsXport(const common::Error& e) { return e.Is(common::ErrorKind::Xport); }

}  // namespace nmxutil
