#pragma once

// The scene read and restore over the device steps they need, so that the job can be run
// and tested without a device.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "amp/presets/ListItem.h"
#include "amp/presets/SceneReadStatus.h"
#include "common/Result.h"

namespace amp::presets {

/// What the scene read does on the device.
struct SceneSteps {
    /// The amplifier's live parameter set as a parameter document.
    std::function<common::Result<std::string>()> readLive;
    /// The six presets; fails when the list cannot be read whole.
    std::function<common::Result<std::vector<ListItem>>()> readList;
    /// Calls a preset (it becomes the live set); the device's rc, 1 when it could not be sent.
    std::function<std::int64_t(std::int32_t preset, const std::string& name)> callPreset;
    /// Writes a parameter document into the live parameters.
    std::function<common::Status(std::string_view document)> writeLive;
    /// A warning-level line of the device link's log; may be empty.
    std::function<void(const std::string&)> log;
    /// Why the scene read must stop: the link was taken over (an update's hold, the amplifier
    /// in its boot loader) since the read began, so the device's answers no longer belong to
    /// the scene. Nothing while it may go on; may be empty.
    std::function<std::optional<std::string>()> linkLost;
};

/// Starts a scene read: captures the live parameters, reads the preset list and starts the job.
/// Blocks for those reads. rc 0 when the job started; rc 1 when a start or job is running
/// (nothing changed), or when a read failed or the link was lost meanwhile (progress 0,
/// everything else as before).
int SceneReadStart(const SceneSteps& steps, SceneReadStatus& status);

/// The job: for each list entry in order, a named preset is called and the parameters that
/// become live are read; an entry without a name gives "No EQ Data" without device traffic.
/// Every entry counts as one task. Returns early when `stop` is requested. Once the link is
/// lost (SceneSteps::linkLost) the job stops before its next task, or with the task whose
/// step failed, and records why (SceneReadStatus::Stopped): the scene is then incomplete,
/// never padded with "No EQ Data" for presets it could not reach.
void executeSceneReadTasks(const SceneSteps& steps, const std::vector<ListItem>& list,
                           SceneReadStatus& status, std::stop_token stop);

/// Writes the captured live parameters back. rc 0 when the write succeeded; 1 when nothing was
/// captured, a scene read is running, or the write failed.
int SceneRestore(const SceneSteps& steps, SceneReadStatus& status);

/// The text of a job's "preset" element whose preset could not be called.
inline constexpr const char* kNoEqData = "No EQ Data";

}  // namespace amp::presets
