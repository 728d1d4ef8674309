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

/// The result of VersionReadCmd; Status() is the response's rc.
struct VersionReadResult : RspResult<nmp::VersionReadRsp> {};

class VersionReadCmd : public CmdBase {
public:
    common::Result<VersionReadResult> Run(sesn::Sesn& s);
};

/// The result of SmsInfoReadCmd; Status() is the response's rc.
struct SmsInfoReadResult : RspResult<nmp::SmsInfoReadRsp> {};

class SmsInfoReadCmd : public CmdBase {
public:
    common::Result<SmsInfoReadResult> Run(sesn::Sesn& s);
};

/// The result of ImageSessionReadCmd; Status() is the response's rc.
struct ImageSessionReadResult : RspResult<nmp::ImageSessionReadRsp> {};

class ImageSessionReadCmd : public CmdBase {
public:
    common::Result<ImageSessionReadResult> Run(sesn::Sesn& s);
};

/// The result of ImageSessionWriteCmd; Status() is the response's rc.
struct ImageSessionWriteResult : RspResult<nmp::ImageSessionWriteRsp> {};

class ImageSessionWriteCmd : public CmdBase {
public:
    std::int64_t Session = 0;
    common::Result<ImageSessionWriteResult> Run(sesn::Sesn& s);
};

/// The result of ImageEraseWriteCmd; Status() is the response's rc.
struct ImageEraseWriteResult : RspResult<nmp::ImageEraseWriteRsp> {};

class ImageEraseWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    common::Result<ImageEraseWriteResult> Run(sesn::Sesn& s);
};

/// The result of ImageDataReadCmd; Status() is the response's rc.
struct ImageDataReadResult : RspResult<nmp::ImageDataReadRsp> {};

class ImageDataReadCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::uint32_t Off = 0;
    common::Result<ImageDataReadResult> Run(sesn::Sesn& s);
};

/// The result of ImageDataWriteCmd; Status() is the response's rc.
struct ImageDataWriteResult : RspResult<nmp::ImageDataWriteRsp> {};

class ImageDataWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::uint32_t Off = 0;
    nmp::ByteField Data;
    common::Result<ImageDataWriteResult> Run(sesn::Sesn& s);
};

/// The result of ImageActiveWriteCmd; Status() is the response's rc.
struct ImageActiveWriteResult : RspResult<nmp::ImageActiveWriteRsp> {};

class ImageActiveWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::uint32_t Crc = 0;
    common::Result<ImageActiveWriteResult> Run(sesn::Sesn& s);
};

/// The result of PasswordEraseCmd; Status() is the response's rc.
struct PasswordEraseResult : RspResult<nmp::PasswordEraseRsp> {};

class PasswordEraseCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    common::Result<PasswordEraseResult> Run(sesn::Sesn& s);
};

/// The result of PasswordReadCmd; Status() is the response's rc.
struct PasswordReadResult : RspResult<nmp::PasswordReadRsp> {};

class PasswordReadCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    common::Result<PasswordReadResult> Run(sesn::Sesn& s);
};

/// The result of PasswordWriteCmd; Status() is the response's rc.
struct PasswordWriteResult : RspResult<nmp::PasswordWriteRsp> {};

class PasswordWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    nmp::ByteField Data;
    common::Result<PasswordWriteResult> Run(sesn::Sesn& s);
};

class LogShowCmd : public CmdBase {
public:
    std::int32_t Module = 0;
    std::int32_t Channel = 0;
    nmp::ByteField Data;
    common::Result<LogShowResult> Run(sesn::Sesn& s);
};

/// The result of TuneReadCmd; Status() is the response's rc.
struct TuneReadResult : RspResult<nmp::TuneReadRsp> {};

class TuneReadCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    common::Result<TuneReadResult> Run(sesn::Sesn& s);
};

/// The result of TuneWriteCmd; Status() is the response's rc.
struct TuneWriteResult : RspResult<nmp::TuneWriteRsp> {};

class TuneWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::int32_t Op = 0;
    nmp::ByteField Data;
    common::Result<TuneWriteResult> Run(sesn::Sesn& s);
};

/// The result of TuneModeReadCmd; Status() is the response's rc.
struct TuneModeReadResult : RspResult<nmp::TuneModeReadRsp> {};

class TuneModeReadCmd : public CmdBase {
public:
    std::int32_t Preset = 0;
    common::Result<TuneModeReadResult> Run(sesn::Sesn& s);
};

/// The result of TuneModeWriteCmd; Status() is the response's rc.
struct TuneModeWriteResult : RspResult<nmp::TuneModeWriteRsp> {};

class TuneModeWriteCmd : public CmdBase {
public:
    std::int32_t Type = 0;
    std::int32_t Preset = 0;
    std::string Name;
    common::Result<TuneModeWriteResult> Run(sesn::Sesn& s);
};

/// The result of TuneLogWriteCmd; Status() is the response's rc.
struct TuneLogWriteResult : RspResult<nmp::TuneLogWriteRsp> {};

class TuneLogWriteCmd : public CmdBase {
public:
    std::int32_t Level = 0;
    common::Result<TuneLogWriteResult> Run(sesn::Sesn& s);
};

/// The result of TuneCliperReadCmd; Status() is the response's rc.
struct TuneCliperReadResult : RspResult<nmp::TuneCliperReadRsp> {};

class TuneCliperReadCmd : public CmdBase {
public:
    common::Result<TuneCliperReadResult> Run(sesn::Sesn& s);
};

/// The result of SceneWriteCmd; Status() is the response's rc.
struct SceneWriteResult : RspResult<nmp::SceneWriteRsp> {};

class SceneWriteCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::int32_t Op = 0;
    std::int32_t Eq = 0;
    nmp::ByteField Data;
    common::Result<SceneWriteResult> Run(sesn::Sesn& s);
};

/// The result of SceneEraseCmd; Status() is the response's rc.
struct SceneEraseResult : RspResult<nmp::SceneEraseRsp> {};

class SceneEraseCmd : public CmdBase {
public:
    std::uint32_t Address = 0;
    std::uint32_t Len = 0;
    std::int32_t Eq = 0;
    common::Result<SceneEraseResult> Run(sesn::Sesn& s);
};

/// The result of MuteWriteCmd; Status() is the response's rc.
struct MuteWriteResult : RspResult<nmp::MuteWriteRsp> {};

class MuteWriteCmd : public CmdBase {
public:
    std::uint32_t Mute = 0;
    common::Result<MuteWriteResult> Run(sesn::Sesn& s);
};

/// The result of ResetWriteCmd; Status() is the response's rc.
struct ResetWriteResult : RspResult<nmp::ResetWriteRsp> {};

class ResetWriteCmd : public CmdBase {
public:
    std::uint32_t Reset = 0;
    common::Result<ResetWriteResult> Run(sesn::Sesn& s);
};

}  // namespace xact
