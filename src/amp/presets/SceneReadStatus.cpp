/*
 * Holds the state of a background scene read and owns the thread that runs it. A read takes the
 * claim with TryClaim and then either gives it back with Fail or hands it to the job through
 * Begin; the job reports through AddTask and Stopped, and the claim falls when it returns. A
 * restore takes the same claim, so the two exclude each other. The mutex guards all but the three
 * counters, which Query loads without it.
 */
#include "amp/presets/SceneReadStatus.h"

#include "jsonpath/JsonPath.h"
#include "platform/ThreadName.h"

namespace amp::presets {

SceneReadStatus::~SceneReadStatus() { Stop(); }

SceneReadStatus::Counters SceneReadStatus::Query() const {
    return Counters{progress_.load(), doneTasks_.load(), numTasks_.load()};
}

std::string SceneReadStatus::Document() const {
    std::lock_guard lk(mu_);
    if (!started_) return {};
    jsonpath::Json doc = {{"cureq", cureq_}};
    if (!presets_.empty()) {
        doc["preset"] = presets_;
        doc["presetname"] = names_;
    }
    return jsonpath::Dump(doc);
}

std::optional<std::string> SceneReadStatus::Captured() const {
    std::lock_guard lk(mu_);
    return captured_;
}

bool SceneReadStatus::Running() const {
    std::lock_guard lk(mu_);
    return claimed_;
}

std::optional<std::string> SceneReadStatus::Failure() const {
    std::lock_guard lk(mu_);
    return failure_;
}

bool SceneReadStatus::TryClaim() {
    std::lock_guard lk(mu_);
    if (claimed_) return false;
    claimed_ = true;
    progress_ = 0;
    return true;
}

void SceneReadStatus::Fail() {
    std::lock_guard lk(mu_);
    claimed_ = false;
}

// Unlike TryClaim this leaves progress_ alone, so a finished read still shows 1000 after a
// restore.
bool SceneReadStatus::TryClaimForRestore() {
    std::lock_guard lk(mu_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

void SceneReadStatus::Release() {
    std::lock_guard lk(mu_);
    claimed_ = false;
}

void SceneReadStatus::Begin(std::string captured, std::int32_t numTasks, Job job) {
    std::jthread previous;
    {
        std::lock_guard lk(mu_);
        // Moved out under the lock but joined without it: the job's thread takes mu_ as its last
        // step, so joining with the lock held would deadlock.
        previous = std::move(job_);
    }
    // The previous job has returned (it held the claim until then); only its exit is left.
    if (previous.joinable()) previous.join();

    std::lock_guard lk(mu_);
    started_ = true;
    cureq_ = captured;
    captured_ = std::move(captured);
    presets_.clear();
    names_.clear();
    failure_.reset();
    numTasks_ = numTasks;
    doneTasks_ = 0;
    // The lock is still held here, so the new job's first AddTask waits until the state is
    // complete.
    job_ = std::jthread([this, job = std::move(job)](std::stop_token stop) {
        platform::NameThisThread("scenejob");
        job(stop);
        std::lock_guard end(mu_);
        claimed_ = false;
    });
}

void SceneReadStatus::AddTask(std::string preset, std::string name) {
    {
        std::lock_guard lk(mu_);
        presets_.push_back(std::move(preset));
        names_.push_back(std::move(name));
    }
    const std::int32_t done = doneTasks_.fetch_add(1) + 1;
    const std::int32_t num = numTasks_.load();
    // With 6 tasks the first gives 1 * 1000 / 6 = 166 and the fifth 833.
    progress_ = done == num ? 1000 : (num > 0 ? done * 1000 / num : 0);
}

void SceneReadStatus::Stopped(std::string why) {
    // The claim stays until the job itself returns.
    std::lock_guard lk(mu_);
    failure_ = std::move(why);
}

void SceneReadStatus::RequestStop() {
    std::lock_guard lk(mu_);
    job_.request_stop();
}

void SceneReadStatus::Stop() {
    std::jthread job;
    {
        std::lock_guard lk(mu_);
        // As in Begin, the join must happen outside the lock.
        job = std::move(job_);
    }
    job.request_stop();
}  // joined here

}  // namespace amp::presets
