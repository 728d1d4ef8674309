#include "xact/Cmds.h"

#include <fmt/format.h>

#include "nmp/Codec.h"
#include "nmp/LogData.h"
#include "nmxutil/Console.h"
#include "sesn/TxRxMgmt.h"

namespace xact {
namespace {

std::mutex& cmdLock() {
    static std::mutex mu;
    return mu;
}

// The response as the record the command expects; a device that answers the sequence number
// with another record fails the command instead of the process.
template <class R>
common::Result<std::shared_ptr<R>> expectRsp(const nmp::NmpRspPtr& rsp, const nmp::NmpReq& req) {
    if (auto typed = std::dynamic_pointer_cast<R>(rsp)) return typed;
    if (!rsp) return common::Error(fmt::format("No NMP response to {}", req.TypeName()));
    const auto& h = rsp->Hdr();
    return common::Error(fmt::format("Unexpected NMP response {} (op+group+id: {}, {}, {}) to {}",
                                     rsp->TypeName(), h.Op, h.Group, h.Id, req.TypeName()));
}

template <class ResultT, class Req>
common::Result<ResultT> runOne(CmdBase& c, sesn::Sesn& s, Req& req) {
    using Rsp = typename decltype(ResultT::Rsp)::element_type;
    nmp::fillNmpReq(req, Req::kOp, Req::kGroup, Req::kId);
    nmp::NmpMsg msg = req.Msg();
    auto rsp = txReq(s, msg, c);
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
        opt = c.txOptions_;
    }
    auto rsp = [&] {
        std::lock_guard cmd(cmdLock());
        return sesn::TxRxMgmt(s, m, opt);
    }();
    {
        std::lock_guard lk(c.mu_);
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
    SetTxOptions(sesn::TxOptions{kTimeout, sesn::kDefaultTxOptions.Tries});
    TuneCallPresetResult res;
    std::uint64_t off = 0;
    for (;;) {
        nmp::TuneReadReq req;
        nmp::fillNmpReq(req, nmp::TuneReadReq::kOp, nmp::TuneReadReq::kGroup,
                        nmp::TuneReadReq::kId);
        req.Address = static_cast<std::uint32_t>(off);
        req.Len = kStep;
        nmp::NmpMsg msg = req.Msg();
        auto raw = txReq(s, msg, *this);
        if (!raw) return raw.Err();
        auto rsp = expectRsp<nmp::TuneReadRsp>(*raw, req);
        if (!rsp) return rsp.Err();
        res.Rsps.push_back(*rsp);
        const nmp::TuneReadRsp& r = **rsp;
        nmxutil::Console(fmt::format("&&&&&&&&&&&& {}, off: {}\r\n", nmp::Describe(r), off));
        if (r.Rc != 0) {
            nmxutil::Console(fmt::format("irsp RC Error! r.Address {}\r\n", off));
            break;
        }
        if (!r.Data || r.Data->empty()) {
            nmxutil::Console(fmt::format("irsp Data is zero! r.Address {}\r\n", off));
            break;
        }
        off += r.Data->size();
        if (off >= r.Max) {
            nmxutil::Console(fmt::format("irsp max <= off! r.Address {}\r\n", off));
            break;
        }
    }
    res.Data = res.GetData();
    return res;
}

common::Result<LogShowResult> LogShowCmd::Run(sesn::Sesn& s) {
    nmp::LogShowReq req;
    nmp::fillNmpReq(req, nmp::LogShowReq::kOp, nmp::LogShowReq::kGroup, nmp::LogShowReq::kId);
    req.Module = Module;
    req.Channel = Channel;
    req.Data = Data;
    nmp::NmpMsg msg = req.Msg();
    auto rsp = txReq(s, msg, *this);
    nmxutil::Console(fmt::format("RSP: {} {}\n", rsp ? describeOrNil(*rsp) : "<nil>",
                                 rsp ? "<nil>" : rsp.Err().Text()));
    if (!rsp) return rsp.Err();
    auto typed = expectRsp<nmp::LogShowRsp>(*rsp, req);
    if (!typed) return typed.Err();
    LogShowResult out;
    out.Rsp = std::move(*typed);
    return out;
}

common::Result<TuneModeReadResult> TuneModeReadCmd::Run(sesn::Sesn& s) {
    nmp::TuneModeReadReq req;
    nmp::fillNmpReq(req, nmp::TuneModeReadReq::kOp, nmp::TuneModeReadReq::kGroup,
                    nmp::TuneModeReadReq::kId);
    req.Preset = Preset;
    nmp::NmpMsg msg = req.Msg();
    nmxutil::Console(fmt::format("preset all req {}\n", nmp::Describe(req)));
    auto rsp = txReq(s, msg, *this);
    if (!rsp) return rsp.Err();
    auto typed = expectRsp<nmp::TuneModeReadRsp>(*rsp, req);
    if (!typed) return typed.Err();
    TuneModeReadResult out;
    out.Rsp = std::move(*typed);
    return out;
}

common::Result<SceneWriteResult> SceneWriteCmd::Run(sesn::Sesn& s) {
    nmp::SceneWriteReq req;
    req.Address = Address;
    req.Len = Len;
    req.Op = Op;
    req.Eq = Eq;
    req.Data = Data;
    nmxutil::Console("scene write call success");
    return runOne<SceneWriteResult>(*this, s, req);
}

common::Result<MuteWriteResult> MuteWriteCmd::Run(sesn::Sesn& s) {
    nmp::MuteWriteReq req;
    nmp::fillNmpReq(req, nmp::MuteWriteReq::kOp, nmp::MuteWriteReq::kGroup, nmp::MuteWriteReq::kId);
    req.Mute = Mute;
    nmp::NmpMsg msg = req.Msg();
    auto rsp = txReq(s, msg, *this);
    nmxutil::Console(fmt::format("------- Mute read RSP: {} {}\n",
                                 rsp ? describeOrNil(*rsp) : "<nil>",
                                 rsp ? "<nil>" : rsp.Err().Text()));
    if (!rsp) return rsp.Err();
    auto typed = expectRsp<nmp::MuteWriteRsp>(*rsp, req);
    if (!typed) return typed.Err();
    MuteWriteResult out;
    out.Rsp = std::move(*typed);
    return out;
}

common::Result<VersionReadResult> VersionReadCmd::Run(sesn::Sesn& s) {
    nmp::VersionReadReq req;
    return runOne<VersionReadResult>(*this, s, req);
}

common::Result<SmsInfoReadResult> SmsInfoReadCmd::Run(sesn::Sesn& s) {
    nmp::SmsInfoReadReq req;
    return runOne<SmsInfoReadResult>(*this, s, req);
}

common::Result<ImageSessionReadResult> ImageSessionReadCmd::Run(sesn::Sesn& s) {
    nmp::ImageSessionReadReq req;
    return runOne<ImageSessionReadResult>(*this, s, req);
}

common::Result<ImageSessionWriteResult> ImageSessionWriteCmd::Run(sesn::Sesn& s) {
    nmp::ImageSessionWriteReq req;
    req.Session = Session;
    return runOne<ImageSessionWriteResult>(*this, s, req);
}

common::Result<ImageEraseWriteResult> ImageEraseWriteCmd::Run(sesn::Sesn& s) {
    nmp::ImageEraseWriteReq req;
    req.Address = Address;
    req.Len = Len;
    return runOne<ImageEraseWriteResult>(*this, s, req);
}

common::Result<ImageDataReadResult> ImageDataReadCmd::Run(sesn::Sesn& s) {
    nmp::ImageDataReadReq req;
    req.Address = Address;
    req.Len = Len;
    req.Off = Off;
    return runOne<ImageDataReadResult>(*this, s, req);
}

common::Result<ImageDataWriteResult> ImageDataWriteCmd::Run(sesn::Sesn& s) {
    nmp::ImageDataWriteReq req;
    req.Address = Address;
    req.Len = Len;
    req.Off = Off;
    req.Data = Data;
    return runOne<ImageDataWriteResult>(*this, s, req);
}

common::Result<ImageActiveWriteResult> ImageActiveWriteCmd::Run(sesn::Sesn& s) {
    nmp::ImageActiveWriteReq req;
    req.Address = Address;
    req.Len = Len;
    req.Crc = Crc;
    return runOne<ImageActiveWriteResult>(*this, s, req);
}

common::Result<PasswordEraseResult> PasswordEraseCmd::Run(sesn::Sesn& s) {
    nmp::PasswordEraseReq req;
    req.Address = Address;
    req.Len = Len;
    return runOne<PasswordEraseResult>(*this, s, req);
}

common::Result<PasswordReadResult> PasswordReadCmd::Run(sesn::Sesn& s) {
    nmp::PasswordReadReq req;
    req.Address = Address;
    req.Len = Len;
    return runOne<PasswordReadResult>(*this, s, req);
}

common::Result<PasswordWriteResult> PasswordWriteCmd::Run(sesn::Sesn& s) {
    nmp::PasswordWriteReq req;
    req.Address = Address;
    req.Len = Len;
    req.Data = Data;
    return runOne<PasswordWriteResult>(*this, s, req);
}

common::Result<TuneReadResult> TuneReadCmd::Run(sesn::Sesn& s) {
    nmp::TuneReadReq req;
    req.Address = Address;
    req.Len = Len;
    return runOne<TuneReadResult>(*this, s, req);
}

common::Result<TuneWriteResult> TuneWriteCmd::Run(sesn::Sesn& s) {
    nmp::TuneWriteReq req;
    req.Address = Address;
    req.Len = Len;
    req.Op = Op;
    req.Data = Data;
    return runOne<TuneWriteResult>(*this, s, req);
}

common::Result<TuneModeWriteResult> TuneModeWriteCmd::Run(sesn::Sesn& s) {
    nmp::TuneModeWriteReq req;
    req.Type = Type;
    req.Preset = Preset;
    req.Name = Name;
    return runOne<TuneModeWriteResult>(*this, s, req);
}

common::Result<TuneLogWriteResult> TuneLogWriteCmd::Run(sesn::Sesn& s) {
    nmp::TuneLogWriteReq req;
    req.Level = Level;
    return runOne<TuneLogWriteResult>(*this, s, req);
}

common::Result<TuneCliperReadResult> TuneCliperReadCmd::Run(sesn::Sesn& s) {
    nmp::TuneCliperReadReq req;
    return runOne<TuneCliperReadResult>(*this, s, req);
}

common::Result<SceneEraseResult> SceneEraseCmd::Run(sesn::Sesn& s) {
    nmp::SceneEraseReq req;
    req.Address = Address;
    req.Len = Len;
    req.Eq = Eq;
    return runOne<SceneEraseResult>(*this, s, req);
}

common::Result<ResetWriteResult> ResetWriteCmd::Run(sesn::Sesn& s) {
    nmp::ResetWriteReq req;
    req.Reset = Reset;
    return runOne<ResetWriteResult>(*this, s, req);
}
}  // namespace xact
