#pragma once

#include <functional>

#include "amp/AmpSettings.h"
#include "amp/admin/Admin.h"
#include "amp/bridge/Bridge.h"
#include "amp/livetune/LiveTuner.h"
#include "amp/presets/Presets.h"
#include "amp/presets/Scenes.h"
#include "amp/tuning/ModuleRequests.h"
#include "amp/tuning/PresetCall.h"
#include "amp/tuning/TuneMode.h"
#include "amp/tuning/TuneTransfer.h"
#include "amp/update/ImageRequests.h"

namespace amp {

/// Every capability on one link, wired to each other and to the request bridge. Declared in
/// the order they are built: each is destroyed before what it uses. The facade holds one on
/// the device link; the device fuzzer and the bridge's test build their own on a link of
/// theirs.
///
/// Threads: see each capability. Stop runs once, before the link closes.
struct Capabilities {
    /// The capabilities take the preset call's file and the preset names' encoding (GB18030
    /// when empty) from `settings`; `helperPortOpen` tells the live tuner whether the serial
    /// port helper's own port is open (none: never).
    Capabilities(link::Link& link, const AmpSettings& settings,
                 std::function<bool()> helperPortOpen = {});

    /// Ends what uses the link on its own: the live tuner's sender (joined), a scene read
    /// (asked to stop; joined as the scenes go) and a firmware job (ended).
    void Stop();

    // A running update holds the link: the link refuses every other request meanwhile.
    update::ImageRequests images;
    tuning::TuneTransfer transfer;
    tuning::ModuleRequests modules;
    tuning::PresetCall presetCall;
    tuning::TuneMode tuneMode;
    livetune::LiveTuner liveTuner;
    presets::Presets presets;
    presets::Scenes scenes;
    admin::Admin admin;
    bridge::Bridge bridge;
};

}  // namespace amp
