#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace amp::presets {

/// The state of the scene read: its progress counters, the scene document that the start and
/// the background job build, the live parameters captured at the last successful start, and
/// the job's thread.
///
/// A start claims the state (TryClaim); while a start or its job runs, a second claim fails, so
/// that two scenes never mix in one document. A claimed start ends either with Fail (the state
/// stays as it was, progress 0) or with Begin, which replaces document and capture and runs the
/// job; the claim ends when the job returns. A restore claims the state too, for its write of
/// the capture, so that no start captures a half-restored live set.
///
/// Threads: any request thread calls Query, Document, Captured, Running and the claim; the job
/// runs on a thread owned here (AddTask from it). progress, doneTasks and numTasks are atomics;
/// `mu_` guards the document, the capture, the claim and the thread handle, so a reader always
/// sees a whole document. Stop and the destructor ask the job to stop and join it.
class SceneReadStatus {
public:
    struct Counters {
        std::int32_t progress = 0;  // per mille
        std::int32_t doneTasks = 0;
        std::int32_t numTasks = 0;
    };
    using Job = std::function<void(std::stop_token)>;

    SceneReadStatus() = default;
    ~SceneReadStatus();
    SceneReadStatus(const SceneReadStatus&) = delete;
    SceneReadStatus& operator=(const SceneReadStatus&) = delete;

    Counters Query() const;
    /// The scene document as JSON text ("cureq", then "preset" and "presetname" once a task has
    /// ended); the empty text before the first successful start.
    std::string Document() const;
    /// The live parameters captured at the last successful start, if any.
    std::optional<std::string> Captured() const;
    /// True from a successful claim until its start fails, its job returns or its restore ends.
    bool Running() const;
    /// Why the last job stopped before its last task, if it did; cleared by the next Begin.
    std::optional<std::string> Failure() const;

    /// Claims the state for a start and sets progress to 0; false (and nothing changed) while
    /// another start or job holds it.
    bool TryClaim();
    /// Ends a claimed start that failed: everything but progress stays as before the start.
    void Fail();
    /// Claims the state for a restore, which changes no counter; false while a start, its job
    /// or another restore holds it. Release ends the claim.
    bool TryClaimForRestore();
    void Release();
    /// Ends a claimed start that succeeded: the document becomes {"cureq": captured}, the
    /// capture is replaced, doneTasks 0 of `numTasks`, and `job` runs on the job thread. Joins
    /// the previous (finished) job thread first.
    void Begin(std::string captured, std::int32_t numTasks, Job job);
    /// From the job: one task done with its "preset" text and name; counts it and sets the
    /// progress (1000 once all tasks are done).
    void AddTask(std::string preset, std::string name);
    /// From the job: it stops before its last task because of `why`; counters and document
    /// stay as they are.
    void Stopped(std::string why);

    /// Asks a running job to stop at its next task, without waiting.
    void RequestStop();
    /// Asks a running job to stop and waits for its thread.
    void Stop();

private:
    std::atomic<std::int32_t> progress_{0};
    std::atomic<std::int32_t> doneTasks_{0};
    std::atomic<std::int32_t> numTasks_{0};

    mutable std::mutex mu_;
    bool claimed_ = false;                 // guarded by mu_
    bool started_ = false;                 // guarded by mu_: a start has succeeded once
    std::string cureq_;                    // guarded by mu_
    std::vector<std::string> presets_;     // guarded by mu_
    std::vector<std::string> names_;       // guarded by mu_
    std::optional<std::string> captured_;  // guarded by mu_
    std::optional<std::string> failure_;   // guarded by mu_
    std::jthread job_;                     // guarded by mu_
};

}  // namespace amp::presets
