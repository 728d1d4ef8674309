// The firmware update record and its background job.
#include "amp/update/ImageUpdate.h"

#include <fmt/format.h>

#include "common/Console.h"
#include "platform/ThreadName.h"

namespace amp::update {
namespace {

constexpr const char* kCanceled = "Has been Canceled";
// Also the answer to a cancel that comes after a successful update, because no failure text is
// recorded then.
constexpr const char* kNotStarted = "Update no Start";
// Recorded when the service shuts down in the middle of a job.
constexpr const char* kAbandoned = "Update abandoned";

void say(std::string_view text) { common::ConsolePrint(text); }

// A job may still be running in one of these states, between setting the state and calling
// finish(); Cancel then answers at once instead of waiting.
bool ended(UpateState s) {
    return s == UpateState::Idle || s == UpateState::Done || s == UpateState::Canceled;
}

}  // namespace

ImageUpdate::ImageUpdate(TargetSource targets, UpdateTiming timing)
    : targets_(std::move(targets)), timing_(timing) {}

// The job's thread works on this object, so it is joined while the members still exist.
ImageUpdate::~ImageUpdate() { Shutdown(); }

bool ImageUpdate::Start(std::uint32_t address, std::vector<std::uint8_t> data) {
    std::lock_guard lk(mu_);
    // Empty data would also make run() divide by a zero length when it works out the progress.
    if (running_ || shutdown_ || data.empty()) return false;
    // Joining with mu_ held cannot deadlock: running_ is false only after finish() has taken the
    // lock, and the job does not take it again after that.
    if (job_.joinable()) job_.join();  // the previous job has ended; only its exit is left
    // The target is made first, so if that throws, the record and the job number stay as they
    // were. It is made under mu_, so the target source must not call back into a method here that
    // locks.
    Job job{.target = targets_(),
            .gen = ++gen_,
            .address = address,
            .length = static_cast<std::uint32_t>(data.size()),
            .data = std::move(data)};
    err_.reset();
    progress_ = 0;
    // Set before the thread exists, because run() picks its first step from this state.
    state_ = UpateState::Connect;
    running_ = true;
    // The lambda is mutable so that the job can be moved on into run(), which then owns the target
    // and can drop it before finish().
    job_ = std::jthread([this, job = std::move(job)](std::stop_token stop) mutable {
        platform::NameThisThread("fwupdate");
        run(stop, std::move(job));
    });
    return true;
}

UpdateStatus ImageUpdate::Status() const {
    std::lock_guard lk(mu_);
    return UpdateStatus{.state = state_.load(), .progress = progress_.load(), .err = err_};
}

CancelOutcome ImageUpdate::Cancel() {
    std::unique_lock lk(mu_);
    // The wait releases mu_, so another job may start meanwhile; the copy keeps this request tied
    // to the job it was meant for.
    const std::uint64_t gen = gen_;
    bool taken = false;
    if (running_ && !ended(state_.load())) {
        cancelOffered_ = gen;
        // Bounded by one step of the job: every step ends with its device command's time-out
        // or its mode switch wait, and the job always ends by finish().
        cv_.wait(lk, [&] { return cancelTaken_ == gen || gen_ != gen || !running_; });
        // The wait also ends when the job finishes by itself, so waking up does not prove that the
        // cancel was taken.
        taken = cancelTaken_ == gen;
    }
    CancelOutcome out;
    out.rc = taken ? 0 : 1;
    out.text = taken ? kCanceled : err_.value_or(kNotStarted);
    out.status = UpdateStatus{.state = state_.load(), .progress = progress_.load(), .err = err_};
    return out;
}

bool ImageUpdate::Running() const {
    std::lock_guard lk(mu_);
    return running_;
}

// With job 3 running and a cancel offered, the numbers are offered 3 and taken 0, which gives
// true; once the job sets taken to 3 it is false.
bool ImageUpdate::CancelPending() const {
    std::lock_guard lk(mu_);
    return running_ && cancelOffered_ == gen_ && cancelTaken_ != gen_;
}

void ImageUpdate::Shutdown() {
    std::jthread job;
    {
        std::lock_guard lk(mu_);
        shutdown_ = true;
        // The thread is moved out so that it can be joined without mu_: the job needs that lock in
        // takeCancel(), fail() and finish(), and joining under it would deadlock. A repeated call
        // finds an empty thread and does nothing.
        job = std::move(job_);
    }
    job.request_stop();
    if (job.joinable()) job.join();
}

UpdateTiming ImageUpdate::Timing() const {
    std::lock_guard lk(mu_);
    return timing_;
}

void ImageUpdate::SetTiming(UpdateTiming timing) {
    std::lock_guard lk(mu_);
    timing_ = timing;
}

// Jobs count from 1 and the offer starts at 0, so a new job sees no offer, and one left over from
// an earlier job does not match its number.
bool ImageUpdate::takeCancel(std::uint64_t gen) {
    std::lock_guard lk(mu_);
    if (cancelOffered_ != gen) return false;
    cancelTaken_ = gen;
    state_ = UpateState::Canceled;  // before the canceller wakes: its reply shows state 8
    cv_.notify_all();
    return true;
}

// The text and the state change under one lock, so Status never shows the failure's Idle without
// its reason.
void ImageUpdate::fail(std::string text) {
    std::lock_guard lk(mu_);
    err_ = std::move(text);
    state_ = UpateState::Idle;
}

void ImageUpdate::finish() {
    std::lock_guard lk(mu_);
    running_ = false;
    cv_.notify_all();
}

// Runs one step per pass, with state_ naming the next step. Inside the switch, break leaves only
// the switch, so a failed step also clears more to end the loop.
void ImageUpdate::run(std::stop_token stop, Job job) {
    say("Image Update Start\n");
    UpdateTarget& target = *job.target;
    // Read once, so SetTiming changes the mode switch wait only for later jobs.
    const UpdateTiming timing = Timing();
    std::uint32_t txOff = 0;
    std::uint32_t endLength = job.length;
    float percent = 0;
    // A stop request cuts a mode switch wait short and makes it fail; the record then names the
    // shutdown, not the step.
    auto failed = [&](std::string text) {
        fail(stop.stop_requested() ? std::string(kAbandoned) : std::move(text));
    };

    for (bool more = true; more;) {
        const UpateState s = state_.load();
        // Once the device is back in its application the update has happened: a cancel
        // offered now is not taken, so the job never reports a finished update as cancelled.
        if (s == UpateState::Done) {
            say("Image Update Done\n");
            break;
        }
        // Asked before the stop check, so a cancel offered before a shutdown is still answered as
        // taken.
        if (takeCancel(job.gen)) {
            say("Image Update Cancel\n");
            break;
        }
        if (stop.stop_requested()) {
            failed(kAbandoned);
            break;
        }
        switch (s) {
            case UpateState::Connect:
                say("Image Update Connect\n");
                if (!target.Connect().Ok()) {
                    failed("Connect Fail");
                    more = false;
                    break;
                }
                progress_ = 50;
                state_ = UpateState::JumpBoot;
                break;
            case UpateState::JumpBoot:
                say("Image Update Jump Boot\n");
                progress_ += 50;
                // An amplifier left in its boot loader by an earlier update is there already.
                if (target.InBootLoader()) {
                    say("Image Update in Boot Loader\n");
                    state_ = UpateState::Erase;
                    break;
                }
                if (target.ModeSet(link::kModeBootLoader, timing.modeSwitchWait, stop) != 0) {
                    failed("Mode Jump Boot Fail");
                    more = false;
                    break;
                }
                state_ = UpateState::Erase;
                break;
            case UpateState::Erase:
                say("Image Update ERASE\n");
                if (target.Erase(job.address, job.length) != 0) {
                    failed("Erase Fail");
                    more = false;
                    break;
                }
                progress_ += 50;
                state_ = UpateState::WriteData;
                break;
            case UpateState::WriteData: {
                say("Image Update WRITE DATA\n");
                // Keeps the chunk's start, since txOff moves on before the write and the messages
                // below need the old value.
                const std::uint32_t off = txOff;
                std::uint32_t size = 0;
                // An image of 600 bytes goes out as 256, 256 and 88. One of 512 goes out as 256
                // and 256, with no empty chunk after it, because the loop ends on txOff.
                if (endLength > kTxBlock) {
                    size = kTxBlock;
                    endLength -= kTxBlock;
                } else {
                    size = endLength;
                }
                txOff += size;
                const std::span<const std::uint8_t> chunk(job.data.data() + off, size);
                const std::int64_t rc = target.DataWrite(job.address, job.length, off, chunk);
                say(fmt::format("data write address {:x}, {}/{}\r\n", job.address, off,
                                job.length));
                if (rc != 0) {
                    failed(fmt::format("Write Fail address {:x}, len {}, off {}", job.address,
                                       job.length, off));
                    more = false;
                    break;
                }
                // Writing covers 800 of the 1000 progress points, on top of the 150 from the
                // earlier steps. For 600 bytes the first chunk adds about 341.3, so progress shows
                // 491.
                percent += static_cast<float>(size) / static_cast<float>(job.length) * 800.0f;
                progress_ = static_cast<int>(percent) + 150;
                say(fmt::format("data write address {:x}, {}/{}, per {:f}%\r\n", job.address, off,
                                job.length, percent));
                if (txOff >= job.length) {
                    say("Data Write Done\r\n");
                    // Set outright, because the rounded float sum could land just below 950.
                    progress_ = 950;
                    state_ = UpateState::JumpApp;
                }
                break;
            }
            case UpateState::JumpApp:
                say("Image Update Jump APP\n");
                if (target.ModeSet(link::kModeApplication, timing.modeSwitchWait, stop) != 0) {
                    failed("Mode Jump APP Fail");
                    more = false;
                    break;
                }
                // Stored before the state, so a status that shows Done also shows 1000.
                progress_ = 1000;
                state_ = UpateState::Done;
                break;
            default:
                // No other state is ever set while a job runs.
                failed("Update state lost");
                more = false;
                break;
        }
    }
    // The target goes before the job reports its end: whatever it holds (the device link) is
    // free once the job is seen to have ended.
    job.target.reset();
    // Wakes a canceller whose offer was not taken, and lets the next Start join this thread, so it
    // must stay the last step.
    finish();
}

}  // namespace amp::update
