#pragma once

// What a capability needs of the device link: the request session, whether the link is open
// and free for it, and, for the firmware update that owns the link while it runs, the session
// without refusals, the scan and the boot-loader state.

#include <optional>
#include <string>
#include <utility>

#include "common/Result.h"
#include "sesn/Sesn.h"

namespace spdlog {
class logger;
}

namespace amp {

/// Answered instead of sending while a firmware update owns the link.
inline constexpr const char* kUpdateRunningText = "Image Update is running";
/// Answered instead of sending while the amplifier on the link runs its boot loader: only the
/// image requests and the update reach it then.
inline constexpr const char* kBootLoaderText = "Amp is in its boot loader: update the firmware";

}  // namespace amp

namespace amp::link {

/// The device link as the capabilities see it.
///
/// Threads: every operation may be called from any task at once.
class Link {
public:
    virtual ~Link() = default;

    /// The request session, built and opened on first use (one for concurrent first calls).
    /// Refused with LinkRefusal's text while an update owns the link or the amplifier runs its
    /// boot loader; the image requests and the update job use UpdateSesn.
    virtual common::Result<sesn::SesnPtr> GetSesn() = 0;
    /// True while the amplifier is connected; never an error.
    virtual bool IsOpen() const = 0;
    /// True while the link is open to an amplifier that runs its boot loader (recovery).
    virtual bool InBootLoader() const = 0;
    /// Why a request that would reach the device must not be sent now: kUpdateRunningText
    /// while an update job runs, kBootLoaderText in recovery; nothing when it may go.
    virtual std::optional<std::string> LinkRefusal() const = 0;

    // The firmware update's hold on the link.

    /// The request session without the refusals of GetSesn: the image requests decide their
    /// own refusals.
    virtual common::Result<sesn::SesnPtr> UpdateSesn() = 0;
    /// Scans the ports and opens the link (see DeviceLink::AutoConnect).
    virtual common::Status AutoConnect() = 0;
    /// Records where the device on the open link runs, as a confirmed mode switch showed.
    virtual void SetBootLoader(bool inBootLoader) = 0;

    /// The device link logger; null before the start-up step that creates it.
    virtual spdlog::logger* Log() const = 0;
};

/// Runs `cmd` on the link's request session; the session's error (a refusal included) when
/// there is none.
template <class Cmd>
auto Run(Link& link, Cmd& cmd) -> decltype(cmd.Run(std::declval<sesn::Sesn&>())) {
    auto ss = link.GetSesn();
    if (!ss.Ok()) return ss.Err();
    return cmd.Run(**ss);
}

}  // namespace amp::link
