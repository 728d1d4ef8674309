#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "amp/presets/SceneReadStatus.h"
#include "common/Result.h"

namespace amp::link {
class Link;
}
namespace amp::tuning {
class PresetCall;
class TuneTransfer;
}  // namespace amp::tuning

namespace amp::presets {

class Presets;
struct SceneSteps;

/// Scenes: the scene read in the background, its progress and document, the restore of the
/// live parameters it replaced, the preset-name block and the scene erase.
///
/// Threads: any request task. The scene read's state and job thread live in SceneReadStatus;
/// RequestStop asks the job to end before the link goes, and the job is joined with this
/// object.
class Scenes {
public:
    /// The scene job calls presets through `presets`, reads the live set through `presetCall`
    /// and writes it back through `transfer`.
    Scenes(link::Link& link, Presets& presets, tuning::PresetCall& presetCall,
           tuning::TuneTransfer& transfer)
        : link_(link), presets_(presets), presetCall_(presetCall), transfer_(transfer) {}

    std::string AmpSceneManage(std::string_view payload);
    // The handlers of the scene requests; the first four take no body.
    std::string SceneRead(std::string_view body);
    std::string SceneReadStatusQuery(std::string_view body);
    std::string SceneReadDataGet(std::string_view body);
    std::string SceneWriteRestore(std::string_view body);
    std::string SceneWriteSet(std::string_view body);
    std::string SceneWriteErase(std::string_view body);
    /// Writes the preset-name block of the scene memory; the device's rc.
    common::Result<std::int64_t> AmpScenePresetNameWrite(std::string_view data);

    /// Asks a running scene read job to stop at its next entry.
    void RequestStop() { sceneRead_->RequestStop(); }

private:
    void warn(const std::string& line) const;
    SceneSteps steps();

    link::Link& link_;
    Presets& presets_;
    tuning::PresetCall& presetCall_;
    tuning::TuneTransfer& transfer_;
    std::unique_ptr<SceneReadStatus> sceneRead_ = std::make_unique<SceneReadStatus>();
};

}  // namespace amp::presets
