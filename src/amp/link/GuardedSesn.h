#pragma once

// A request session that stops working once the link is taken over from under its user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "sesn/Sesn.h"

namespace amp::link {

/// How many times the link was taken over from work under way (an update's hold, the
/// amplifier going into its boot loader) and why the last time.
///
/// Threads: any task; both values are atomic. Note stores the reason before it counts, so a
/// reader that sees the new count also sees its reason.
class Takeovers {
public:
    /// Counts one takeover; `why` is a text of static storage.
    void Note(const char* why) {
        why_.store(why);
        count_.fetch_add(1);
    }
    std::uint64_t Count() const { return count_.load(); }
    const char* Why() const { return why_.load(); }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<const char*> why_{""};
};

/// The link's session as a user gets it: every exchange goes to the link's session while no
/// takeover has happened since the session was handed out, and fails with the takeover's
/// reason afterwards. A command of several exchanges that began before an update thus stops
/// at its next exchange instead of talking to the device under the update.
///
/// Threads: as the session it wraps.
class GuardedSesn final : public sesn::Sesn {
public:
    GuardedSesn(sesn::SesnPtr inner, std::shared_ptr<const Takeovers> takeovers,
                std::uint64_t since)
        : inner_(std::move(inner)), takeovers_(std::move(takeovers)), since_(since) {}

    common::Status Close() override { return inner_->Close(); }
    bool IsOpen() override { return inner_->IsOpen(); }
    common::Status Open() override { return inner_->Open(); }
    common::Result<sesn::AcceptedSesn> RxAccept() override { return inner_->RxAccept(); }
    common::Result<std::vector<std::uint8_t>> RxCoap() override { return inner_->RxCoap(); }
    common::Result<std::vector<std::uint8_t>> RxDlt() override { return inner_->RxDlt(); }
    void RxDltSesn() override { inner_->RxDltSesn(); }
    common::Status TxDlt(std::span<const std::uint8_t> bytes) override {
        return inner_->TxDlt(bytes);
    }
    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg,
                                            std::chrono::milliseconds timeout) override;
    common::Status TxRxMgmtAsync(nmp::NmpMsg& msg, std::chrono::milliseconds timeout,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>> rspc,
                                 std::shared_ptr<common::Chan<common::Error>> errc) override;

private:
    /// The takeover's reason when one happened since the session was handed out.
    std::optional<common::Error> takenOver() const;

    const sesn::SesnPtr inner_;
    const std::shared_ptr<const Takeovers> takeovers_;
    const std::uint64_t since_;
};

}  // namespace amp::link
