#pragma once

// What a capability needs of the device link: the request session, whether the link is open
// and free for it, and, for the firmware update that holds the link while it runs, the hold
// with its own session, the scan and the boot-loader state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/Result.h"
#include "sesn/Sesn.h"

namespace spdlog {
class logger;
}

namespace amp::link {

/// Answered instead of sending while a firmware update holds the link.
inline constexpr const char* kUpdateRunningText = "Image Update is running";
/// Answered instead of sending while the amplifier on the link runs its boot loader: only the
/// image requests and the update reach it then.
inline constexpr const char* kBootLoaderText = "Amp is in its boot loader: update the firmware";

class Link;

/// A firmware update's hold on the device link, kept by the update job from its start to its
/// end. While a hold is out the link refuses every other request with kUpdateRunningText,
/// stays open (a close is refused, the watchdog never closes it), and every session handed out
/// before the hold fails its next exchange, so that work under way when the update began stops
/// there. Released when the object goes or by Release; a move hands the hold on.
///
/// Threads: one owner at a time. The link it came from outlives it.
class UpdateHold {
public:
    UpdateHold() = default;  // holds nothing
    ~UpdateHold() { Release(); }
    UpdateHold(UpdateHold&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}
    UpdateHold& operator=(UpdateHold&& other) noexcept;
    UpdateHold(const UpdateHold&) = delete;
    UpdateHold& operator=(const UpdateHold&) = delete;

    /// True until released or moved from.
    bool Holds() const { return link_ != nullptr; }
    /// The request session for the holder's own commands, which the hold does not refuse;
    /// "Update hold released" once the hold is gone.
    common::Result<sesn::SesnPtr> Sesn() const;
    /// Gives the link back; nothing when it holds nothing.
    void Release();

private:
    friend class Link;
    explicit UpdateHold(Link& link) : link_(&link) {}

    Link* link_ = nullptr;
};

/// The device link as the capabilities see it.
///
/// Threads: every operation may be called from any task at once.
class Link {
public:
    virtual ~Link() = default;

    /// The request session, built and opened on first use (one for concurrent first calls).
    /// Refused with LinkRefusal's text while an update holds the link or the amplifier runs
    /// its boot loader; the image requests use ImageSesn. The session fails its exchanges
    /// with the refusal's text once the link is taken over (see Takeovers).
    virtual common::Result<sesn::SesnPtr> GetSesn() = 0;
    /// True while the amplifier is connected; never an error.
    virtual bool IsOpen() const = 0;
    /// True while the serial transport holds an open port (a session attached in its place
    /// holds none); the typed setters need it.
    virtual bool TransportOpen() const = 0;
    /// True while the link is open to an amplifier that runs its boot loader (recovery).
    virtual bool InBootLoader() const = 0;
    /// Why a request that would reach the device must not be sent now: kUpdateRunningText
    /// while an update holds the link, kBootLoaderText in recovery; nothing when it may go.
    virtual std::optional<std::string> LinkRefusal() const = 0;
    /// How many times the link was taken over from work under way: by an update's hold, or by
    /// the amplifier going into its boot loader. Work of several steps notes it when it begins
    /// and stops with failure once it has changed.
    virtual std::uint64_t Takeovers() const = 0;

    // The firmware update.

    /// Takes the link for an update job (see UpdateHold). Waits only for a close under way,
    /// never for the device; several holds may be out at once.
    virtual UpdateHold HoldForUpdate() = 0;
    /// True while an update's hold is out.
    virtual bool UpdateHeld() const = 0;
    /// The request session for the image requests: no boot-loader refusal, since they are
    /// what reaches a boot loader; refused with kUpdateRunningText while an update holds the
    /// link, and failing its exchanges once the link is taken over.
    virtual common::Result<sesn::SesnPtr> ImageSesn() = 0;
    /// Scans the ports and opens the link (see DeviceLink::AutoConnect).
    virtual common::Status AutoConnect() = 0;
    /// Records where the device on the open link runs, as a confirmed mode switch showed.
    virtual void SetBootLoader(bool inBootLoader) = 0;

    /// The device link logger; null before the start-up step that creates it.
    virtual spdlog::logger* Log() const = 0;

protected:
    /// For implementations: a hold on this link.
    UpdateHold newHold() { return UpdateHold(*this); }

private:
    friend class UpdateHold;
    /// Ends one hold that HoldForUpdate gave.
    virtual void releaseHold() = 0;
    /// The request session without any refusal, for the holder of an update hold.
    virtual common::Result<sesn::SesnPtr> holderSesn() = 0;
};

inline UpdateHold& UpdateHold::operator=(UpdateHold&& other) noexcept {
    if (this != &other) {
        Release();
        link_ = std::exchange(other.link_, nullptr);
    }
    return *this;
}

inline common::Result<sesn::SesnPtr> UpdateHold::Sesn() const {
    if (!link_) return common::Error("Update hold released");
    return link_->holderSesn();
}

inline void UpdateHold::Release() {
    if (Link* link = std::exchange(link_, nullptr)) link->releaseHold();
}

/// Runs `cmd` on the link's request session; the session's error (a refusal included) when
/// there is none.
template <class Cmd>
auto Run(Link& link, Cmd& cmd) -> decltype(cmd.Run(std::declval<sesn::Sesn&>())) {
    auto ss = link.GetSesn();
    if (!ss.Ok()) return ss.Err();
    return cmd.Run(**ss);
}

}  // namespace amp::link
