#pragma once

// Helpers shared by the administration and firmware image handlers.

#include <cstdint>
#include <memory>
#include <utility>

#include "amp/AmpInterfaceTemplate.h"
#include "amp/ImageUpdate.h"

namespace amp {

/// Runs `cmd` on the device link's request session; the session's error when there is none.
template <class Cmd>
auto RunOnLink(AmpInterfaceTemplate& amp, Cmd& cmd)
    -> decltype(cmd.Run(std::declval<sesn::Sesn&>())) {
    auto ss = amp.GetSesn();
    if (!ss.Ok()) return ss.Err();
    return cmd.Run(**ss);
}

/// A JSON integer as the device's 32-bit unsigned field: its low 32 bits.
inline std::uint32_t U32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

/// The update record whose job drives `amp`'s image operations.
std::unique_ptr<ImageUpdate> NewLinkImageUpdate(AmpInterfaceTemplate& amp);

}  // namespace amp
