/*
 * Repeats a request after a response time-out, testing Tries only after an attempt, so 0 still
 * sends once.
 */
#include "sesn/TxRxMgmt.h"

namespace sesn {

common::Result<nmp::NmpRspPtr> TxRxMgmt(Sesn& s, nmp::NmpMsg& msg, const TxOptions& opt) {
    for (int attempt = 1;; ++attempt) {
        auto r = s.TxRxMgmt(msg, opt.Timeout);
        if (r || !r.Err().IsTimeout() || attempt >= opt.Tries) return r;
    }
}

}  // namespace sesn
