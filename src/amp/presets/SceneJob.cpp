#include "amp/presets/SceneJob.h"

#include <fmt/format.h>

#include "amp/bridge/JsonEnvelope.h"
#include "common/Console.h"

namespace amp {
namespace {

void log(const SceneSteps& steps, const std::string& line) {
    if (steps.log) steps.log(line);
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
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (stop.stop_requested()) return;
        const ListItem& item = list[k];
        if (item.Name.empty()) {
            status.AddTask(kNoEqData, "");
            continue;
        }
        const auto preset = static_cast<std::int32_t>(k + 1);
        const std::int64_t rc = steps.callPreset(preset, item.Name);
        if (rc != 0) {
            status.AddTask(kNoEqData, item.Name);
            continue;
        }
        auto live = steps.readLive();
        status.AddTask(live.Ok() ? JsonRemoveEscape(*live) : std::string(), item.Name);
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

}  // namespace amp
