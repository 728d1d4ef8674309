#include "amp/presets/SceneJob.h"

#include <fmt/format.h>

#include "amp/envelope/JsonEnvelope.h"
#include "common/Console.h"

namespace amp::presets {
namespace {

void log(const SceneSteps& steps, const std::string& line) {
    if (steps.log) steps.log(line);
}

std::optional<std::string> linkLost(const SceneSteps& steps) {
    return steps.linkLost ? steps.linkLost() : std::nullopt;
}

}  // namespace

int SceneReadStart(const SceneSteps& steps, SceneReadStatus& status) {
    // A second start while one runs would reset the state under the running job and mix two
    // scenes in one document.
    if (!status.TryClaim()) return 1;

    auto live = steps.readLive();
    if (!live.Ok()) {
        status.Fail();
        return 1;
    }
    log(steps, "Scenereadcureq " + *live);

    // Without the whole list the job would have nothing to do and its progress would stay 0
    // for ever: the start fails and the previous scene stays.
    auto list = steps.readList();
    if (!list.Ok()) {
        status.Fail();
        return 1;
    }
    // A list read while the link was taken over holds refusals, not the device's presets.
    if (auto why = linkLost(steps)) {
        log(steps, "scene read stopped: " + *why);
        status.Fail();
        return 1;
    }
    for (const ListItem& item : *list)
        log(steps, fmt::format("Preset: {}, Valid: {}, Name: {}, Crc: {}\n", item.Preset,
                               item.Valid, item.Name, item.Crc));

    const auto numTasks = static_cast<std::int32_t>(list->size());
    status.Begin(std::move(*live), numTasks,
                 [steps, items = std::move(*list), &status](std::stop_token stop) {
                     executeSceneReadTasks(steps, items, status, stop);
                 });
    return 0;
}

void executeSceneReadTasks(const SceneSteps& steps, const std::vector<ListItem>& list,
                           SceneReadStatus& status, std::stop_token stop) {
    // The job ends with the reason when the link was lost: before a task, or in a task
    // whose step failed (a refusal is no answer of the device about that preset).
    auto lost = [&] {
        auto why = linkLost(steps);
        if (!why) return false;
        log(steps, "scene read stopped: " + *why);
        common::ConsolePrint("scene read stopped: " + *why + "\n");
        status.Stopped(std::move(*why));
        return true;
    };
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (stop.stop_requested() || lost()) return;
        const ListItem& item = list[k];
        if (item.Name.empty()) {
            status.AddTask(kNoEqData, "");
            continue;
        }
        const auto preset = static_cast<std::int32_t>(k + 1);
        const std::int64_t rc = steps.callPreset(preset, item.Name);
        if (rc != 0) {
            if (lost()) return;
            status.AddTask(kNoEqData, item.Name);
            continue;
        }
        auto live = steps.readLive();
        if (!live.Ok() && lost()) return;
        status.AddTask(live.Ok() ? envelope::JsonRemoveEscape(*live) : std::string(), item.Name);
    }
}

int SceneRestore(const SceneSteps& steps, SceneReadStatus& status) {
    // While the job runs, its next preset call would overwrite what the restore writes; and a
    // start during the write would capture a half-restored live set. The claim keeps both out.
    if (!status.TryClaimForRestore()) return 1;
    struct Release {
        SceneReadStatus& status;
        ~Release() { status.Release(); }
    } release{status};
    auto captured = status.Captured();
    if (!captured) return 1;
    const std::string request =
        R"({"module":"eq","method":"set","type":"write","body":)" + *captured + "}";
    log(steps, "SceneWriteRestore " + request);
    common::ConsolePrint("EQ: " + request + "\n");
    // The parameter document itself goes to the EQ write: wrapped in the request above, its
    // arrays would not be at the top level where the encoder looks for them.
    return steps.writeLive(*captured).Ok() ? 0 : 1;
}

}  // namespace amp::presets
