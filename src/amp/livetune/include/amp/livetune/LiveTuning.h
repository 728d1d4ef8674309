#pragma once

#include "amp/livetune/FlashCmdQueue.h"
#include "amp/livetune/TuneCache.h"

namespace amp::livetune {

/// The live-tuning state of the device link: the flash command queue and the cache with its
/// sender. The cache is declared last so that its sender is stopped and joined first.
///
/// Threads: see TuneCache and FlashCmdQueue; this holder adds no lock of its own.
struct LiveTuning {
    /// A cache sized from the current parameter layout and following it when it changes.
    LiveTuning();

    FlashCmdQueue Flash;
    TuneCache Cache;
};

}  // namespace amp::livetune
