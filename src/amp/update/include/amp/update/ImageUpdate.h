#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "amp/link/ImageModes.h"
#include "common/Result.h"

namespace amp::update {

/// The step a firmware update job is at. 5 is never used.
enum class UpateState : std::int32_t {
    Idle = 0,  // never started, or failed
    Connect = 1,
    JumpBoot = 2,
    Erase = 3,
    WriteData = 4,
    JumpApp = 6,
    Done = 7,
    Canceled = 8,
};

/// The device operations an update job drives, each a result code (0 success; the device's
/// code is 64 bits wide). One target serves one job: the service's holds the device link from
/// the job's start until it goes at the job's end, and drives the device through the hold's
/// session. Tests give fakes.
class UpdateTarget {
public:
    virtual ~UpdateTarget() = default;
    virtual common::Status Connect() = 0;
    /// True when the connected device already runs its boot loader (confirmed by the device):
    /// the job then skips its jump to the boot loader.
    virtual bool InBootLoader() { return false; }
    /// Switches the device to `mode`, waits `settle` for it to restart (ending early, with a
    /// non-zero result, when `stop` is requested) and confirms the mode.
    virtual std::int64_t ModeSet(int mode, std::chrono::milliseconds settle,
                                 std::stop_token stop) = 0;
    virtual std::int64_t Erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual std::int64_t DataWrite(std::uint32_t address, std::uint32_t length,
                                   std::uint32_t offset, std::span<const std::uint8_t> chunk) = 0;
};

/// Durations of the update; the service uses the defaults, tests shorten them.
struct UpdateTiming {
    std::chrono::milliseconds modeSwitchWait{2000};  // device restart after a mode switch
    std::chrono::milliseconds eraseTimeout{2000};    // one try of the erase command
};

/// What a status or cancel request reports.
struct UpdateStatus {
    UpateState state = UpateState::Idle;
    int progress = 0;                // per mille
    std::optional<std::string> err;  // the reason of the last failure
};

/// The answer to a cancel request.
struct CancelOutcome {
    int rc = 1;        // 0 when the job took the cancel
    std::string text;  // "Has been Canceled", the failure text or "Update no Start"
    UpdateStatus status;
};

/// The firmware update record of one device link and the background job that writes an image:
/// connect, switch to the boot loader, erase, write in chunks of 256 bytes, switch back.
///
/// Threads: Start, Status, Cancel and Shutdown are called from request tasks, any number at
/// once. At most one job runs; its thread is owned here and joined by the next Start (after
/// it has ended) or by Shutdown. Start makes the job's target on the calling task, so that
/// what the target takes (the link) is taken before Start returns; the job drops it before
/// it reports its end. `state_` and `progress_` are atomic and written by the job
/// only (and by Start before the job exists); `mu_` guards the error, the cancel hand-over and
/// the job thread. A cancel is taken by the job only between steps, never during a device
/// command; Cancel blocks until the job takes it or ends without taking it. Shutdown asks the
/// job to stop at its next step boundary (a mode switch wait ends at once) and joins it.
class ImageUpdate {
public:
    static constexpr std::uint32_t kTxBlock = 256;
    /// Makes the target of one job; called by Start once the job will run.
    using TargetSource = std::function<std::unique_ptr<UpdateTarget>()>;

    explicit ImageUpdate(TargetSource targets, UpdateTiming timing = {});
    ~ImageUpdate();
    ImageUpdate(const ImageUpdate&) = delete;
    ImageUpdate& operator=(const ImageUpdate&) = delete;

    /// Starts a job that writes `data` at `address`. False (and nothing changes) while a job
    /// runs, after Shutdown, or for no data. Never blocks on the device.
    bool Start(std::uint32_t address, std::vector<std::uint8_t> data);

    UpdateStatus Status() const;

    /// Offers a cancel to the running job and waits until it takes it at its next step
    /// boundary (rc 0, "Has been Canceled"). When no job runs, or the job ends without taking
    /// it, answers rc 1 with the recorded failure text or "Update no Start".
    CancelOutcome Cancel();

    /// True while a job runs.
    bool Running() const;
    /// True while a cancel request waits for the job to take it (for observers and tests).
    bool CancelPending() const;

    /// Stops a running job at its next step boundary and joins it; later starts are refused.
    void Shutdown();

    UpdateTiming Timing() const;
    void SetTiming(UpdateTiming timing);

private:
    struct Job {
        std::unique_ptr<UpdateTarget> target;
        std::uint64_t gen = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::vector<std::uint8_t> data;
    };
    void run(std::stop_token stop, Job job);
    bool takeCancel(std::uint64_t gen);
    void fail(std::string text);
    void finish();

    const TargetSource targets_;

    std::atomic<UpateState> state_{UpateState::Idle};
    std::atomic<int> progress_{0};

    mutable std::mutex mu_;
    std::condition_variable cv_;      // wakes cancellers when the job takes a cancel or ends
    std::optional<std::string> err_;  // guarded by mu_
    UpdateTiming timing_;             // guarded by mu_
    bool running_ = false;            // guarded by mu_
    bool shutdown_ = false;           // guarded by mu_
    // Jobs are numbered; a cancel is offered to one job and taken by that job only.
    std::uint64_t gen_ = 0;            // guarded by mu_: the number of the latest job
    std::uint64_t cancelOffered_ = 0;  // guarded by mu_: the job a cancel waits for
    std::uint64_t cancelTaken_ = 0;    // guarded by mu_: the job that took a cancel
    std::jthread job_;                 // guarded by mu_
};

}  // namespace amp::update
