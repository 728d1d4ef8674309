/*
 * Runs device commands by filling a request, sending it over a session and casting the response to
 * the record type the command expects. Exchanges go through txReq, which checks for an abort,
 * publishes the current sequence number and session, and sends with retries. A command's own mu_
 * guards its state for short moments, while one lock shared by all commands is held for a whole
 * exchange; the two are not held together. TuneCallPresetCmd loops over several reads and joins
 * their data.
 */
#include "xact/Cmds.h"

#include <fmt/format.h>

#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "sesn/TxRxMgmt.h"

namespace xact {
namespace {

// One lock for the process: commands on different sessions also wait for each other.
std::mutex& cmdLock() {
    static std::mutex mu;
    return mu;
}

// The response as the record the command expects; a device that answers the sequence number
// with another record fails the command instead of the process.
template <class R>
common::Result<std::shared_ptr<R>> expectRsp(const nmp::NmpRspPtr& rsp, const nmp::NmpReq& req) {
    if (auto typed = std::dynamic_pointer_cast<R>(rsp)) return typed;
    // A null response also fails the cast, so it is sorted out before its header is read.
    if (!rsp) return common::Error(fmt::format("No NMP response to {}", req.TypeName()));
    const auto& h = rsp->Hdr();
    return common::Error(fmt::format("Unexpected NMP response {} (op+group+id: {}, {}, {}) to {}",
                                     rsp->TypeName(), h.Op, h.Group, h.Id, req.TypeName()));
}

/// Gives the request its header: its kind and a fresh sequence number.
template <class Req>
void fill(Req& req) {
    nmp::fillNmpReq(req, Req::kOp, Req::kGroup, Req::kId);
}

/// Sends the request, its header filled, as the exchange of `c`.
common::Result<nmp::NmpRspPtr> send(CmdBase& c, sesn::Sesn& s, nmp::NmpReq& req) {
    // Callers must have filled the header by now, since the message is built from the request
    // here.
    nmp::NmpMsg msg = req.Msg();
    return txReq(s, msg, c);
}

/// The response of `req` as the result that `ResultT` holds.
template <class ResultT>
common::Result<ResultT> resultOf(const common::Result<nmp::NmpRspPtr>& rsp,
                                 const nmp::NmpReq& req) {
    using Rsp = typename decltype(ResultT::Rsp)::element_type;
    if (!rsp) return rsp.Err();
    auto typed = expectRsp<Rsp>(*rsp, req);
    if (!typed) return typed.Err();
    ResultT out;
    out.Rsp = std::move(*typed);
    return out;
}

std::string describeOrNil(const nmp::NmpRspPtr& rsp) {
    return rsp ? nmp::Describe(*rsp) : std::string("<nil>");
}

}  // namespace

sesn::TxOptions CmdBase::TxOptions() const {
    std::lock_guard lk(mu_);
    return txOptions_;
}

void CmdBase::SetTxOptions(const sesn::TxOptions& opt) {
    std::lock_guard lk(mu_);
    txOptions_ = opt;
}

// Stores an error that txReq returns before its next send; an exchange already running is not
// interrupted. txReq leaves the error set, so later sends of this command fail as well.
common::Status CmdBase::Abort() {
    std::lock_guard lk(mu_);
    abortErr_ = common::Error(kCommandAborted);
    return common::Ok();
}

std::uint8_t CmdBase::CurNmpSeq() const {
    std::lock_guard lk(mu_);
    return curNmpSeq_;
}

sesn::Sesn* CmdBase::CurSesn() const {
    std::lock_guard lk(mu_);
    return curSesn_;
}

common::Result<nmp::NmpRspPtr> txReq(sesn::Sesn& s, nmp::NmpMsg& m, CmdBase& c) {
    sesn::TxOptions opt;
    {
        std::lock_guard lk(c.mu_);
        if (c.abortErr_) return *c.abortErr_;
        c.curNmpSeq_ = m.Hdr.Seq;
        c.curSesn_ = &s;
        // Copied so that mu_ is free during the exchange; otherwise Abort and the getters would
        // block until it ends.
        opt = c.txOptions_;
    }
    auto rsp = [&] {
        // Held over all attempts, so no other command's messages come between a request and its
        // repeats.
        std::lock_guard cmd(cmdLock());
        return sesn::TxRxMgmt(s, m, opt);
    }();
    {
        std::lock_guard lk(c.mu_);
        // Cleared after a failure too, so CurSesn does not give out a session whose exchange is
        // over.
        c.curNmpSeq_ = 0;
        c.curSesn_ = nullptr;
    }
    return rsp;
}

std::vector<std::uint8_t> TuneCallPresetResult::GetData() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : Rsps) {
        if (r && r->Data) out.insert(out.end(), r->Data->begin(), r->Data->end());
    }
    return out;
}

common::Result<TuneCallPresetResult> TuneCallPresetCmd::Run(sesn::Sesn& s) {
    // Replaces options set earlier on this command.
    SetTxOptions(sesn::TxOptions{kTimeout, sesn::kDefaultTxOptions.Tries});
    TuneCallPresetResult res;
    std::uint64_t off = 0;
    for (;;) {
        nmp::TuneReadReq req;
        fill(req);
        req.Address = static_cast<std::uint32_t>(off);
        req.Len = kStep;
        auto rsp = resultOf<TuneReadResult>(send(*this, s, req), req);
        // A failed exchange drops the parts read so far, whereas a non-zero Rc below ends the loop
        // and still returns them.
        if (!rsp) return rsp.Err();
        res.Rsps.push_back(rsp->Rsp);
        const nmp::TuneReadRsp& r = *rsp->Rsp;
        nmxutil::Console(fmt::format("&&&&&&&&&&&& {}, off: {}\r\n", nmp::Describe(r), off));
        if (r.Rc != 0) {
            nmxutil::Console(fmt::format("irsp RC Error! r.Address {}\r\n", off));
            break;
        }
        // Without this stop an empty part would leave `off` unchanged, and the same read could
        // repeat without end.
        if (!r.Data || r.Data->empty()) {
            nmxutil::Console(fmt::format("irsp Data is zero! r.Address {}\r\n", off));
            break;
        }
        // Advances by the bytes received, not by kStep. With Max 1000 and parts of 400, 400 and
        // 200 bytes, `off` goes 400, 800, 1000 and the loop ends.
        off += r.Data->size();
        if (off >= r.Max) {
            nmxutil::Console(fmt::format("irsp max <= off! r.Address {}\r\n", off));
            break;
        }
    }
    res.Data = res.GetData();
    return res;
}

// Defined here and not in a header, so a command type links only if it is instantiated in the list
// below.
template <class ReqT, class ResultT>
common::Result<ResultT> RequestCmd<ReqT, ResultT>::Run(sesn::Sesn& s) {
    fill(Req);
    return resultOf<ResultT>(send(*this, s, Req), Req);
}

// The commands that Run as above.
template class RequestCmd<nmp::VersionReadReq, VersionReadResult>;
template class RequestCmd<nmp::SmsInfoReadReq, SmsInfoReadResult>;
template class RequestCmd<nmp::ImageSessionReadReq, ImageSessionReadResult>;
template class RequestCmd<nmp::ImageSessionWriteReq, ImageSessionWriteResult>;
template class RequestCmd<nmp::ImageEraseWriteReq, ImageEraseWriteResult>;
template class RequestCmd<nmp::ImageDataReadReq, ImageDataReadResult>;
template class RequestCmd<nmp::ImageDataWriteReq, ImageDataWriteResult>;
template class RequestCmd<nmp::ImageActiveWriteReq, ImageActiveWriteResult>;
template class RequestCmd<nmp::PasswordEraseReq, PasswordEraseResult>;
template class RequestCmd<nmp::PasswordReadReq, PasswordReadResult>;
template class RequestCmd<nmp::PasswordWriteReq, PasswordWriteResult>;
template class RequestCmd<nmp::TuneReadReq, TuneReadResult>;
template class RequestCmd<nmp::TuneWriteReq, TuneWriteResult>;
template class RequestCmd<nmp::TuneModeWriteReq, TuneModeWriteResult>;
template class RequestCmd<nmp::TuneLogWriteReq, TuneLogWriteResult>;
template class RequestCmd<nmp::TuneCliperReadReq, TuneCliperReadResult>;
template class RequestCmd<nmp::SceneEraseReq, SceneEraseResult>;
template class RequestCmd<nmp::ResetWriteReq, ResetWriteResult>;

common::Result<LogShowResult> LogShowCmd::Run(sesn::Sesn& s) {
    fill(Req);
    auto rsp = send(*this, s, Req);
    // Printed before the cast, so a response of the wrong kind shows as well.
    nmxutil::Console(fmt::format("RSP: {} {}\n", rsp ? describeOrNil(*rsp) : "<nil>",
                                 rsp ? "<nil>" : rsp.Err().Text()));
    return resultOf<LogShowResult>(rsp, Req);
}

common::Result<TuneModeReadResult> TuneModeReadCmd::Run(sesn::Sesn& s) {
    fill(Req);
    nmxutil::Console(fmt::format("preset all req {}\n", nmp::Describe(Req)));
    return resultOf<TuneModeReadResult>(send(*this, s, Req), Req);
}

common::Result<SceneWriteResult> SceneWriteCmd::Run(sesn::Sesn& s) {
    // Printed before the request is sent, so it tells nothing about the outcome.
    nmxutil::Console("scene write call success");
    fill(Req);
    return resultOf<SceneWriteResult>(send(*this, s, Req), Req);
}

common::Result<MuteWriteResult> MuteWriteCmd::Run(sesn::Sesn& s) {
    fill(Req);
    // Kept in a variable because it serves twice, for the print and for the result.
    auto rsp = send(*this, s, Req);
    nmxutil::Console(fmt::format("------- Mute read RSP: {} {}\n",
                                 rsp ? describeOrNil(*rsp) : "<nil>",
                                 rsp ? "<nil>" : rsp.Err().Text()));
    return resultOf<MuteWriteResult>(rsp, Req);
}

}  // namespace xact
