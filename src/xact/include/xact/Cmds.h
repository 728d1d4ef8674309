#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"
#include "nmp/NmpMsg.h"
#include "nmp/Records.h"
#include "sesn/Sesn.h"
#include "sesn/SesnCfg.h"

namespace xact {

/// The outcome of a command as the device reported it.
class Result {
public:
    virtual ~Result() = default;
    /// The device's result code: for commands with one response its rc (0 success).
    virtual std::int64_t Status() const = 0;
};

/// A result that holds the one response of a command.
template <class R>
struct RspResult : Result {
    std::shared_ptr<R> Rsp;
    std::int64_t Status() const override { return Rsp ? Rsp->Rc : -1; }
};

/// What every command begins with: its transmit options, the exchange in flight and the abort
/// mark.
///
/// Threads: a command is run by one thread at a time; Abort (and the read-only getters) may be
/// called from any other thread. `mu_` guards every member.
class CmdBase {
public:
    CmdBase() = default;
    CmdBase(const CmdBase&) = delete;
    CmdBase& operator=(const CmdBase&) = delete;

    sesn::TxOptions TxOptions() const;
    void SetTxOptions(const sesn::TxOptions& opt);

    /// Marks the command aborted with "Command aborted": an exchange in flight goes on, but the
    /// command's next send fails with that error. Always succeeds.
    common::Status Abort();

    /// The sequence number and session of the exchange in flight (0 and null between sends).
    std::uint8_t CurNmpSeq() const;
    sesn::Sesn* CurSesn() const;

private:
    friend common::Result<nmp::NmpRspPtr> txReq(sesn::Sesn& s, nmp::NmpMsg& m, CmdBase& c);

    mutable std::mutex mu_;
    sesn::TxOptions txOptions_ = sesn::kDefaultTxOptions;  // guarded by mu_
    std::uint8_t curNmpSeq_ = 0;                           // guarded by mu_
    sesn::Sesn* curSesn_ = nullptr;                        // guarded by mu_
    std::optional<common::Error> abortErr_;                // guarded by mu_
};

/// The single send path of all commands: fails with the abort error if the command was
/// aborted, else runs the retrying sesn::TxRxMgmt with the command's options under the one
/// process-wide command lock, so device exchanges are strictly sequential.
common::Result<nmp::NmpRspPtr> txReq(sesn::Sesn& s, nmp::NmpMsg& m, CmdBase& c);

/// The text of the abort error.
inline constexpr const char* kCommandAborted = "Command aborted";

/// The result of LogShowCmd; Status() is always 1. Rsp holds the device's live-tune response
/// (its rc tells a refusal); any other record fails the command.
struct LogShowResult : Result {
    std::shared_ptr<nmp::LogShowRsp> Rsp;
    std::int64_t Status() const override { return 1; }
};

/// The result of TuneCallPresetCmd: every response in order; Status() is the rc of the last.
struct TuneCallPresetResult : Result {
    std::vector<std::shared_ptr<nmp::TuneReadRsp>> Rsps;
    /// The joined data, filled when the command ends.
    std::vector<std::uint8_t> Data;

    std::int64_t Status() const override { return Rsps.empty() ? -1 : Rsps.back()->Rc; }
    /// The data of all responses joined in order.
    std::vector<std::uint8_t> GetData() const;
};

/// Reads a whole block of tuning memory in reads of 200 bytes from address 0 until the device's
/// "max" is reached, a read answers with a non-zero rc or with no data. Runs with a time-out of
/// 6 s and the default number of tries, whatever options were set.
class TuneCallPresetCmd : public CmdBase {
public:
    static constexpr std::uint32_t kStep = 200;
    static constexpr std::chrono::milliseconds kTimeout{6000};

    common::Result<TuneCallPresetResult> Run(sesn::Sesn& s);
};

/// A command of one request and its response. `Req` holds the request's fields, which the
/// caller sets before Run; Run fills in the request's header, sends it and takes the response
/// as the record the command expects.
template <class ReqT, class ResultT>
class RequestCmd : public CmdBase {
public:
    ReqT Req;
    common::Result<ResultT> Run(sesn::Sesn& s);
};

/// The result of VersionReadCmd; Status() is the response's rc.
struct VersionReadResult : RspResult<nmp::VersionReadRsp> {};

class VersionReadCmd : public RequestCmd<nmp::VersionReadReq, VersionReadResult> {};

/// The result of SmsInfoReadCmd; Status() is the response's rc.
struct SmsInfoReadResult : RspResult<nmp::SmsInfoReadRsp> {};

class SmsInfoReadCmd : public RequestCmd<nmp::SmsInfoReadReq, SmsInfoReadResult> {};

/// The result of ImageSessionReadCmd; Status() is the response's rc.
struct ImageSessionReadResult : RspResult<nmp::ImageSessionReadRsp> {};

class ImageSessionReadCmd : public RequestCmd<nmp::ImageSessionReadReq, ImageSessionReadResult> {};

/// The result of ImageSessionWriteCmd; Status() is the response's rc.
struct ImageSessionWriteResult : RspResult<nmp::ImageSessionWriteRsp> {};

class ImageSessionWriteCmd : public RequestCmd<nmp::ImageSessionWriteReq, ImageSessionWriteResult> {
};

/// The result of ImageEraseWriteCmd; Status() is the response's rc.
struct ImageEraseWriteResult : RspResult<nmp::ImageEraseWriteRsp> {};

class ImageEraseWriteCmd : public RequestCmd<nmp::ImageEraseWriteReq, ImageEraseWriteResult> {};

/// The result of ImageDataReadCmd; Status() is the response's rc.
struct ImageDataReadResult : RspResult<nmp::ImageDataReadRsp> {};

class ImageDataReadCmd : public RequestCmd<nmp::ImageDataReadReq, ImageDataReadResult> {};

/// The result of ImageDataWriteCmd; Status() is the response's rc.
struct ImageDataWriteResult : RspResult<nmp::ImageDataWriteRsp> {};

class ImageDataWriteCmd : public RequestCmd<nmp::ImageDataWriteReq, ImageDataWriteResult> {};

/// The result of ImageActiveWriteCmd; Status() is the response's rc.
struct ImageActiveWriteResult : RspResult<nmp::ImageActiveWriteRsp> {};

class ImageActiveWriteCmd : public RequestCmd<nmp::ImageActiveWriteReq, ImageActiveWriteResult> {};

/// The result of PasswordEraseCmd; Status() is the response's rc.
struct PasswordEraseResult : RspResult<nmp::PasswordEraseRsp> {};

class PasswordEraseCmd : public RequestCmd<nmp::PasswordEraseReq, PasswordEraseResult> {};

/// The result of PasswordReadCmd; Status() is the response's rc.
struct PasswordReadResult : RspResult<nmp::PasswordReadRsp> {};

class PasswordReadCmd : public RequestCmd<nmp::PasswordReadReq, PasswordReadResult> {};

/// The result of PasswordWriteCmd; Status() is the response's rc.
struct PasswordWriteResult : RspResult<nmp::PasswordWriteRsp> {};

class PasswordWriteCmd : public RequestCmd<nmp::PasswordWriteReq, PasswordWriteResult> {};

/// Sends a live-tune message; the result is LogShowResult.
class LogShowCmd : public RequestCmd<nmp::LogShowReq, LogShowResult> {
public:
    common::Result<LogShowResult> Run(sesn::Sesn& s);
};

/// The result of TuneReadCmd; Status() is the response's rc.
struct TuneReadResult : RspResult<nmp::TuneReadRsp> {};

class TuneReadCmd : public RequestCmd<nmp::TuneReadReq, TuneReadResult> {};

/// The result of TuneWriteCmd; Status() is the response's rc.
struct TuneWriteResult : RspResult<nmp::TuneWriteRsp> {};

class TuneWriteCmd : public RequestCmd<nmp::TuneWriteReq, TuneWriteResult> {};

/// The result of TuneModeReadCmd; Status() is the response's rc.
struct TuneModeReadResult : RspResult<nmp::TuneModeReadRsp> {};

/// Traces the request on the console before it goes.
class TuneModeReadCmd : public RequestCmd<nmp::TuneModeReadReq, TuneModeReadResult> {
public:
    common::Result<TuneModeReadResult> Run(sesn::Sesn& s);
};

/// The result of TuneModeWriteCmd; Status() is the response's rc.
struct TuneModeWriteResult : RspResult<nmp::TuneModeWriteRsp> {};

class TuneModeWriteCmd : public RequestCmd<nmp::TuneModeWriteReq, TuneModeWriteResult> {};

/// The result of TuneLogWriteCmd; Status() is the response's rc.
struct TuneLogWriteResult : RspResult<nmp::TuneLogWriteRsp> {};

class TuneLogWriteCmd : public RequestCmd<nmp::TuneLogWriteReq, TuneLogWriteResult> {};

/// The result of TuneCliperReadCmd; Status() is the response's rc.
struct TuneCliperReadResult : RspResult<nmp::TuneCliperReadRsp> {};

class TuneCliperReadCmd : public RequestCmd<nmp::TuneCliperReadReq, TuneCliperReadResult> {};

/// The result of SceneWriteCmd; Status() is the response's rc.
struct SceneWriteResult : RspResult<nmp::SceneWriteRsp> {};

/// Traces "scene write call success" on the console first.
class SceneWriteCmd : public RequestCmd<nmp::SceneWriteReq, SceneWriteResult> {
public:
    common::Result<SceneWriteResult> Run(sesn::Sesn& s);
};

/// The result of SceneEraseCmd; Status() is the response's rc.
struct SceneEraseResult : RspResult<nmp::SceneEraseRsp> {};

class SceneEraseCmd : public RequestCmd<nmp::SceneEraseReq, SceneEraseResult> {};

/// The result of MuteWriteCmd; Status() is the response's rc.
struct MuteWriteResult : RspResult<nmp::MuteWriteRsp> {};

/// Traces the response (or why there is none) on the console.
class MuteWriteCmd : public RequestCmd<nmp::MuteWriteReq, MuteWriteResult> {
public:
    common::Result<MuteWriteResult> Run(sesn::Sesn& s);
};

/// The result of ResetWriteCmd; Status() is the response's rc.
struct ResetWriteResult : RspResult<nmp::ResetWriteRsp> {};

class ResetWriteCmd : public RequestCmd<nmp::ResetWriteReq, ResetWriteResult> {};

}  // namespace xact
