/*
 * Builds the capability objects that share one device link, connects those that depend on each
 * other, and stops them before the link closes.
 */
#include "amp/Capabilities.h"

#include "platform/TextEncoding.h"

namespace amp {
namespace {

// Without an encoding in the settings, preset names use GB18030.
std::shared_ptr<const platform::TextEncoding> nameEncoding(const AmpSettings& settings) {
    return settings.presetNameEncoding ? settings.presetNameEncoding : platform::Gb18030();
}

}  // namespace

// C++ initialises members in their declaration order, not in the order of this list. The class
// must therefore declare transfer, presets and presetCall ahead of the members that use them.
Capabilities::Capabilities(link::Link& link, const AmpSettings& settings,
                           std::function<bool()> helperPortOpen)
    : images(link),
      transfer(link),
      modules(transfer),
      presetCall(link, settings.defaultEqFile),
      tuneMode(link),
      liveTuner(link, std::move(helperPortOpen)),
      presets(link, nameEncoding(settings)),
      scenes(link, presets, presetCall, transfer),
      admin(link),
      bridge(link, bridge::Handlers{.transfer = transfer,
                                    .modules = modules,
                                    .presetCall = presetCall,
                                    .tuneMode = tuneMode,
                                    .presets = presets,
                                    .scenes = scenes,
                                    .admin = admin,
                                    .images = images}) {}

void Capabilities::Stop() {
    liveTuner.Stop();
    scenes.RequestStop();
    images.Shutdown();
}

}  // namespace amp
