/*
 * Runs the scene read and restore against a simulated device and checks the counters, the
 * document, the captured live set and the refusal of overlapping work. FakeDevice supplies the
 * SceneSteps, and Gate holds its preset calls or writes back so that a test can look at a state
 * that would otherwise pass in milliseconds. A typical test starts a scene, waits with eventually
 * for a task count or the job's end, then compares. The steps point into the device and run on the
 * job's thread, so a device is declared before the status object that joins this thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "amp/presets/SceneJob.h"
#include "amp/presets/SceneReadStatus.h"
#include "common_testing/Eventually.h"
#include "jsonpath/JsonPath.h"

namespace amp::presets {
namespace {
using namespace std::chrono_literals;

// Limits both the waits of the test and those inside Gate, so a job that hangs ends in a failed
// check instead of blocking the run.
constexpr auto kBound = 10s;

// Lets the job's preset calls through one at a time, so the test sees the state between tasks.
class Gate {
public:
    // `n` is a running total, not an increment, and Pass does not use it up: Allow(2) opens calls
    // 0 and 1, and a later Allow(6) opens calls 2 to 5 as well.
    void Allow(int n) {
        std::lock_guard lk(mu_);
        allowed_ = n;
        cv_.notify_all();
    }
    // False when the bound passed without permission.
    bool Pass(int k) {
        std::unique_lock lk(mu_);
        // The condition is tested before the first wait, so an Allow that came earlier is not
        // missed. Call 0 needs allowed_ to be at least 1.
        return cv_.wait_for(lk, kBound, [&] { return allowed_ > k; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int allowed_ = 0;
};

// Waits (bounded) until `pred` holds, checking often: these jobs step in milliseconds.
template <class Pred>
::testing::AssertionResult eventually(Pred pred, const char* what) {
    return common_testing::Eventually(pred, kBound, what, std::chrono::milliseconds(2));
}

// All six entries have a name, so a job over this list calls every preset.
std::vector<ListItem> namedList() {
    std::vector<ListItem> list;
    for (int n = 1; n <= 6; ++n) list.push_back(ListItem{n, true, "P" + std::to_string(n), n});
    return list;
}

// A simulated device behind the steps: the live set is "live-<last called preset>".
struct FakeDevice {
    // Guards the fields that the steps share with the test, since steps run on the job or restore
    // thread. Tests read or set fields without it only when no step can be running.
    std::mutex mu;
    std::string live = R"({"Gain":[{"channel":0}]})";
    std::vector<ListItem> list = namedList();
    bool failLiveRead = false;
    bool failList = false;
    // What callPreset returns; any value but 0 leaves `live` unchanged.
    std::int64_t callRc = 0;
    std::vector<int> called;
    std::vector<std::string> written;
    bool failWrite = false;
    // Holds each preset call until allowed; null lets calls through at once.
    Gate* gate = nullptr;
    Gate* writeGate = nullptr;  // holds each write of the live set until allowed
    int writing = 0;            // writes that have begun

    // The lambdas keep `this`, so the device must stay in place while any copy of the steps is in
    // use. `log` and `linkLost` stay empty, which SceneSteps permits.
    SceneSteps Steps() {
        SceneSteps s;
        s.readLive = [this]() -> common::Result<std::string> {
            std::lock_guard lk(mu);
            if (failLiveRead) return common::Error("read failed");
            return live;
        };
        s.readList = [this]() -> common::Result<std::vector<ListItem>> {
            std::lock_guard lk(mu);
            if (failList) return common::Error("no converter");
            return list;
        };
        s.callPreset = [this](std::int32_t preset, const std::string&) -> std::int64_t {
            // Presets count from 1 and gate calls from 0, so Allow(n) opens presets 1 to n. The
            // wait comes before `mu` is taken, so a held call does not lock the test out of the
            // device. A wait that times out counts as a refused call and is not recorded.
            if (gate != nullptr && !gate->Pass(preset - 1)) return 1;
            std::lock_guard lk(mu);
            // Recorded even when callRc refuses the call, so tests can tell an attempt from an
            // entry that was skipped.
            called.push_back(preset);
            if (callRc == 0) live = "live-" + std::to_string(preset);
            return callRc;
        };
        s.writeLive = [this](std::string_view doc) -> common::Status {
            int k = 0;
            {
                std::lock_guard lk(mu);
                // Counted in a lock scope of its own, before the gate: the test can see that a
                // write has begun while it is still held. `k` is the write's number for the gate,
                // from 0.
                k = writing++;
            }
            if (writeGate != nullptr && !writeGate->Pass(k)) return common::Error("not allowed");
            std::lock_guard lk(mu);
            if (failWrite) return common::Error("write failed");
            written.emplace_back(doc);
            live = std::string(doc);
            return common::Ok();
        };
        return s;
    }
};

std::vector<std::string> strings(const std::string& doc, const char* member) {
    std::vector<std::string> out;
    auto parsed = jsonpath::Parse(doc);
    // A marker instead of an empty list, so broken JSON is not mistaken for a document without
    // this member.
    if (!parsed.Ok()) return {"<invalid json>"};
    jsonpath::ForEach(*parsed, member,
                      [&](const jsonpath::Json& e) { out.push_back(e.get<std::string>()); });
    return out;
}

TEST(SceneReadStatus, BeforeAnyStart) {
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    auto c = status.Query();
    EXPECT_EQ(c.progress, 0);
    EXPECT_EQ(c.doneTasks, 0);
    EXPECT_EQ(c.numTasks, 0);
    EXPECT_EQ(status.Document(), "");
    // With nothing captured yet, a restore must report 1 and not reach the device's write.
    EXPECT_EQ(SceneRestore(dev.Steps(), status), 1);
    EXPECT_TRUE(dev.written.empty());
}

TEST(SceneReadStatus, ProgressAfterEachOfSixTasks) {
    Gate gate;
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    dev.gate = &gate;
    ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
    EXPECT_EQ(status.Query().numTasks, 6);
    // Preset 1 is still waiting at the closed gate, so no task can have ended yet.
    EXPECT_EQ(status.Query().progress, 0);

    // Per mille, rounded down: after task k it is 1000 * k / 6, so 1000 / 6 gives 166 and 5000 / 6
    // gives 833.
    const int want[] = {166, 333, 500, 666, 833, 1000};
    for (int k = 0; k < 6; ++k) {
        // Opens exactly one more call. The job then waits at the next preset, so the count cannot
        // run past k + 1 while the checks below read the state.
        gate.Allow(k + 1);
        ASSERT_TRUE(eventually([&] { return status.Query().doneTasks == k + 1; }, "the next task"));
        // Progress and document are read once, right after the count was seen, so this relies on
        // AddTask having made them visible by then.
        EXPECT_EQ(status.Query().progress, want[k]) << "after task " << k + 1;
        EXPECT_EQ(strings(status.Document(), "preset").size(), static_cast<size_t>(k + 1));
    }
    ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));
    const std::string doc = status.Document();
    // The live set from before the first preset call, although the job has since replaced it on
    // the device.
    EXPECT_EQ(jsonpath::String(std::string_view(doc), "cureq"), R"({"Gain":[{"channel":0}]})");
    EXPECT_EQ(strings(doc, "preset"), (std::vector<std::string>{"live-1", "live-2", "live-3",
                                                                "live-4", "live-5", "live-6"}));
    EXPECT_EQ(strings(doc, "presetname"),
              (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6"}));
}

TEST(SceneReadStatus, SecondStartDuringAJobIsRefusedAndTheDocumentStaysWhole) {
    Gate gate;
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    dev.gate = &gate;
    ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
    // Presets 1 and 2 complete and the job waits in the call of preset 3, so the claim is surely
    // held during the refused calls below.
    gate.Allow(2);
    ASSERT_TRUE(eventually([&] { return status.Query().doneTasks == 2; }, "two tasks"));

    EXPECT_EQ(SceneReadStart(dev.Steps(), status), 1);
    EXPECT_EQ(status.Query().progress, 333) << "the refused start must not reset the progress";
    EXPECT_EQ(SceneRestore(dev.Steps(), status), 1) << "no restore while presets are called";

    gate.Allow(6);
    ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));
    EXPECT_EQ(strings(status.Document(), "preset").size(), 6u);
    EXPECT_EQ(dev.called, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Once the job has ended, a start works again.
    EXPECT_EQ(SceneReadStart(dev.Steps(), status), 0);
}

TEST(SceneReadStatus, FailedStartsKeepThePreviousScene) {
    struct Case {
        const char* name;
        bool failLive;
        bool failList;
    } cases[] = {{"live read fails", true, false}, {"name conversion fails", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        SceneReadStatus status;  // its job uses dev: destroyed first
        ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
        ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the first job's end"));
        const std::string before = status.Document();
        const auto captured = status.Captured();

        // No lock is needed: the first job has ended, and a start does its reads on the calling
        // thread.
        dev.failLiveRead = c.failLive;
        dev.failList = c.failList;
        // When only the list fails, the start has already read this new value; it must be
        // discarded, not kept as the capture.
        dev.live = "changed";
        EXPECT_EQ(SceneReadStart(dev.Steps(), status), 1);
        EXPECT_FALSE(status.Running());
        EXPECT_EQ(status.Document(), before);
        EXPECT_EQ(status.Captured(), captured);
        EXPECT_EQ(status.Query().progress, 0);
        // Only progress was reset by the claim; the task counters still describe the previous
        // scene, hence 0 beside 6 of 6.
        EXPECT_EQ(status.Query().doneTasks, 6);
        EXPECT_EQ(status.Query().numTasks, 6);
    }
}

TEST(SceneReadStatus, TasksWithoutNameRefusedOrUnreadable) {
    struct Case {
        const char* name;
        std::int64_t callRc;
        bool failLiveInJob;
        std::string wantPreset;  // of the named preset 2
    } cases[] = {
        {"called and read", 0, false, "live-2"},
        {"call refused", 5, false, kNoEqData},
        {"read fails after the call", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        SceneReadStatus status;  // its job uses dev: destroyed first
        // Preset 3 is valid but has no name, which shows that the name and not the valid flag
        // decides whether a preset is called.
        dev.list = {ListItem{1, false, "", 0}, ListItem{2, true, "B", 7},
                    ListItem{3, true, "", 9},  ListItem{4, false, "", 0},
                    ListItem{5, false, "", 0}, ListItem{6, false, "", 0}};
        dev.callRc = c.callRc;
        auto steps = dev.Steps();
        if (c.failLiveInJob) {
            // The first read is the start's own capture and must succeed, or no job would run. The
            // flag is shared because copies of the std::function must all see that this read has
            // happened.
            auto first = std::make_shared<bool>(true);
            steps.readLive = [first]() -> common::Result<std::string> {
                if (*first) {
                    *first = false;
                    return std::string("{}");
                }
                return common::Error("read failed");
            };
        }
        ASSERT_EQ(SceneReadStart(steps, status), 0);
        ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));
        // Entries that were skipped, refused or unreadable count as tasks too, so the job still
        // reaches 1000.
        EXPECT_EQ(status.Query().progress, 1000);
        EXPECT_EQ(dev.called, (std::vector<int>{2})) << "only named presets are called";
        const std::string doc = status.Document();
        EXPECT_EQ(strings(doc, "preset"),
                  (std::vector<std::string>{kNoEqData, c.wantPreset, kNoEqData, kNoEqData,
                                            kNoEqData, kNoEqData}));
        EXPECT_EQ(strings(doc, "presetname"), (std::vector<std::string>{"", "B", "", "", "", ""}));
    }
}

// The link is taken over (an update's hold) while the job is at preset 3: the job stops with
// the reason, keeps what it read before, and adds nothing for the presets it could not reach.
TEST(SceneReadStatus, JobStopsWhenTheLinkIsTakenOver) {
    struct Case {
        const char* name;
        bool duringCall;  // the takeover refuses preset 3's call; else the read after it
        bool readFails;   // the read after the call fails (takeover during the read)
        std::vector<int> called;
    } cases[] = {
        {"call refused", true, false, {1, 2}},
        {"read after the call refused", false, true, {1, 2, 3}},
        {"between two presets", false, false, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice dev;
        SceneReadStatus status;  // its job uses dev: destroyed first
        // Atomic because it is set on the job's thread and reset by the test.
        auto lost = std::make_shared<std::atomic<bool>>(false);
        auto steps = dev.Steps();
        steps.linkLost = [lost]() -> std::optional<std::string> {
            if (!*lost) return std::nullopt;
            return std::string("Image Update is running");
        };
        // The original step is kept and called by the wrapper, which adds only the takeover.
        auto call = steps.callPreset;
        steps.callPreset = [&, call](std::int32_t preset, const std::string& name) {
            // Returns before the device is reached, so preset 3 is missing from `called` in this
            // case.
            if (preset == 3 && c.duringCall) {
                *lost = true;
                return std::int64_t{1};
            }
            return call(preset, name);
        };
        auto read = steps.readLive;
        steps.readLive = [&, read]() -> common::Result<std::string> {
            int last = 0;
            {
                std::lock_guard lk(dev.mu);
                // The last preset called tells whose read this is: 0 means the capture made by the
                // start, 3 the read after preset 3's call. The lock ends before read(), which
                // takes the same non-recursive mutex.
                last = dev.called.empty() ? 0 : dev.called.back();
            }
            if (last == 3 && c.readFails) {
                *lost = true;
                return common::Error("Image Update is running");
            }
            auto live = read();
            // The link goes only after preset 2 was read successfully, so that task still counts
            // and the job must notice the loss before it calls preset 3.
            if (last == 2 && !c.duringCall && !c.readFails) *lost = true;  // after this read
            return live;
        };
        ASSERT_EQ(SceneReadStart(steps, status), 0);
        ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));
        EXPECT_EQ(status.Failure(), "Image Update is running");
        // The same in all three cases: two of six tasks ended, which gives 2000 / 6 = 333, and
        // preset 3 adds nothing wherever it was interrupted.
        EXPECT_EQ(status.Query().doneTasks, 2);
        EXPECT_EQ(status.Query().progress, 333);
        EXPECT_EQ(dev.called, c.called);
        EXPECT_EQ(strings(status.Document(), "preset"),
                  (std::vector<std::string>{"live-1", "live-2"}));

        // The next read starts afresh.
        *lost = false;
        ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
        ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the next job's end"));
        EXPECT_EQ(status.Failure(), std::nullopt);
        EXPECT_EQ(status.Query().progress, 1000);
    }
}

// A takeover while the start reads the preset list fails the start: the list holds refusals.
TEST(SceneReadStatus, StartFailsWhenTheLinkIsTakenOverMeanwhile) {
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    // A plain bool is enough, as the start fails before any job exists and its steps run on this
    // thread.
    bool lost = false;
    auto steps = dev.Steps();
    steps.linkLost = [&]() -> std::optional<std::string> {
        if (!lost) return std::nullopt;
        return std::string("Amp is in its boot loader: update the firmware");
    };
    auto list = steps.readList;
    steps.readList = [&, list] {
        lost = true;
        // The list itself is read whole, so the lost link is the only reason for this start to
        // fail.
        return list();
    };
    EXPECT_EQ(SceneReadStart(steps, status), 1);
    EXPECT_FALSE(status.Running());
    EXPECT_EQ(status.Document(), "");
    EXPECT_TRUE(dev.called.empty());
}

TEST(SceneReadStatus, RestoreWritesTheCaptureAndReportsTheWrite) {
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    const std::string original = dev.live;
    ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
    ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));
    // The job leaves the device on the last preset it called; undoing that is what the restore is
    // for.
    EXPECT_EQ(dev.live, "live-6");

    EXPECT_EQ(SceneRestore(dev.Steps(), status), 0);
    EXPECT_EQ(dev.live, original);
    // The capture is kept after a restore, so the same document is written a second time.
    EXPECT_EQ(SceneRestore(dev.Steps(), status), 0) << "a restore may be repeated";
    EXPECT_EQ(dev.written, (std::vector<std::string>{original, original}));

    dev.failWrite = true;
    EXPECT_EQ(SceneRestore(dev.Steps(), status), 1);
}

TEST(SceneReadStatus, NoStartOrSecondRestoreWhileARestoreWrites) {
    FakeDevice dev;
    SceneReadStatus status;  // its job uses dev: destroyed first
    const std::string original = dev.live;
    ASSERT_EQ(SceneReadStart(dev.Steps(), status), 0);
    ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the job's end"));

    // Starts closed, so the first write, number 0, waits until Allow(1).
    Gate writeGate;
    dev.writeGate = &writeGate;
    int restored = -1;
    // Needs its own thread because SceneRestore returns only after the held write. `restored` is
    // read after the join, so it needs no lock.
    std::thread restore([&] { restored = SceneRestore(dev.Steps(), status); });
    // Once the write has begun, the restore holds the claim. Without this wait the start below
    // could claim the state first and succeed.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lk(dev.mu);
            return dev.writing == 1;
        },
        "the restore's write"));
    // The live set is half written now: a start would capture it as the scene's own.
    EXPECT_EQ(SceneReadStart(dev.Steps(), status), 1);
    EXPECT_EQ(SceneRestore(dev.Steps(), status), 1);
    writeGate.Allow(1);
    restore.join();
    EXPECT_EQ(restored, 0);
    EXPECT_EQ(dev.written, std::vector<std::string>{original});
    EXPECT_EQ(dev.called.size(), 6u) << "only the first start called presets";
    // Once the restore has ended, a start works again.
    EXPECT_EQ(SceneReadStart(dev.Steps(), status), 0);
    ASSERT_TRUE(eventually([&] { return !status.Running(); }, "the second job's end"));
}

TEST(SceneReadStatus, StopEndsTheJobBetweenTasks) {
    Gate gate;
    FakeDevice dev;
    dev.gate = &gate;
    // On the heap, so the test can destroy it, and thereby join the job, at a chosen point.
    auto status = std::make_unique<SceneReadStatus>();
    ASSERT_EQ(SceneReadStart(dev.Steps(), *status), 0);
    gate.Allow(1);
    ASSERT_TRUE(eventually([&] { return status->Query().doneTasks == 1; }, "the first task"));
    // Must come before the gate opens, or the job could run through all six presets. The request
    // does not wake a call waiting in the gate; Allow(6) does, and without it the join could last
    // until the gate's bound.
    status->RequestStop();
    gate.Allow(6);
    status.reset();  // joins the job
    // Preset 2 may already have been waiting in its call when the stop was requested and then
    // completes, so both 1 and 2 calls are right.
    EXPECT_LE(dev.called.size(), 2u);
}

}  // namespace
}  // namespace amp::presets
