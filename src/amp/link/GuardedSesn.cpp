/*
 * Puts a takeover check in front of both request exchanges, so a session handed out before a
 * takeover returns the reason instead of reaching the wrapped session.
 */
#include "GuardedSesn.h"

namespace amp::link {

std::optional<common::Error> GuardedSesn::takenOver() const {
    // The count is read before the reason: with since_ 2 and a count of 3, Why() already gives
    // that takeover's reason or a later one.
    if (takeovers_->Count() == since_) return std::nullopt;
    return common::Error(takeovers_->Why());
}

common::Result<nmp::NmpRspPtr> GuardedSesn::TxRxMgmt(nmp::NmpMsg& msg,
                                                     std::chrono::milliseconds timeout) {
    if (auto err = takenOver()) return *err;
    return inner_->TxRxMgmt(msg, timeout);
}

common::Status GuardedSesn::TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                          std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                          std::shared_ptr<common::Chan<common::Error>> errc) {
    if (auto err = takenOver()) return *err;
    return inner_->TxRxMgmtAsync(msg, timeout, std::move(rspc), std::move(errc));
}

}  // namespace amp::link
