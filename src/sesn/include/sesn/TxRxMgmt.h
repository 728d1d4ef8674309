#pragma once

#include "common/Result.h"
#include "nmp/NmpMsg.h"
#include "sesn/Sesn.h"
#include "sesn/SesnCfg.h"

namespace sesn {

/// The retrying call of every device command: calls s.TxRxMgmt(msg, opt.Timeout) and repeats
/// it after a response time-out while fewer than opt.Tries attempts were made; any other error
/// is returned at once. Every attempt sends the same message with the same sequence number.
/// Runs on the caller's thread; blocks at most about opt.Tries × opt.Timeout.
common::Result<nmp::NmpRspPtr> TxRxMgmt(Sesn& s, nmp::NmpMsg& msg, const TxOptions& opt);

}  // namespace sesn
