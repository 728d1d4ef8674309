/*
 * Drives an image update from Start to its end against a scripted fake device, so no hardware is
 * needed. A test fills in a Script, starts the job, and the FakeTarget made for that job answers
 * each device call as the script says while noting what it saw. Script and test meet across two
 * threads: a held step reports that it has arrived, the test then acts, and Release lets the step
 * answer. Results are read from the record's status, the script's notes and the captured console
 * text.
 */
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "amp/update/ImageUpdate.h"
#include "common/ConsoleCapture.h"
#include "common_testing/Eventually.h"

namespace amp::update {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kAddr = 0x08000000;
constexpr auto kBound = 10s;  // every wait of these tests ends long before this

// Waits (bounded) until `pred` holds, checking often: these jobs step in milliseconds.
template <class Pred>
::testing::AssertionResult eventually(Pred pred, const char* what) {
    return common_testing::Eventually(pred, kBound, what, std::chrono::milliseconds(2));
}

// None matches no device call, so a default Script neither holds nor fails any step.
enum class Step { None, Connect, Boot, Erase, Chunk, App };

// What the fake device does, and what it saw. Shared by the test and the fake.
struct Script {
    // The fields up to holdAt have no lock: tests set them only while no job is running, before
    // Start or after the job has ended.
    Step failAt = Step::None;
    int failChunk = 0;         // 1-based chunk to refuse when failAt is Chunk
    Step holdAt = Step::None;  // the step that waits for Release (or a stop) before it answers

    std::mutex mu;
    // The _any variant is needed because only it has waits that take a stop_token.
    std::condition_variable_any cv;
    bool arrived = false;   // guarded by mu: the held step has begun
    bool released = false;  // guarded by mu
    struct Write {
        std::uint32_t addr, len, off, size;
        // Compared along with the other fields, so one list checks the chunk split and the
        // progress steps together.
        int progressBefore;  // the record's progress when the chunk was sent
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;        // guarded by mu
    std::vector<std::uint8_t> flash;  // guarded by mu: the bytes written, in offset order
    int progressAtApp = -1;           // guarded by mu
    // Not owned. The fixture sets it before a job starts, since the fake reads progress through it
    // during device calls.
    ImageUpdate* record = nullptr;

    void Release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
    bool Arrived() {
        std::lock_guard lk(mu);
        return arrived;
    }
    // Waits for Release when `s` is the held step; false when stopped first.
    bool hold(Step s, std::stop_token stop = {}) {
        // A step that is not held passes at once and leaves arrived untouched. For the held one
        // the result is the value of released, so it is false after a stop and also after kBound,
        // which keeps a test that returned early from blocking for good. Since released is never
        // reset, a later hold on the same Script passes straight through.
        if (s != holdAt) return true;
        std::unique_lock lk(mu);
        arrived = true;
        return cv.wait_for(lk, stop, kBound, [&] { return released; });
    }
};

class FakeTarget final : public UpdateTarget {
public:
    explicit FakeTarget(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    common::Status Connect() override {
        // No stop token reaches this call or Erase, so a hold here ends only by Release or after
        // kBound, and its result is not used.
        s_->hold(Step::Connect);
        if (s_->failAt == Step::Connect) return common::Error("No find Device");
        return common::Ok();
    }
    std::int64_t ModeSet(int mode, std::chrono::milliseconds, std::stop_token stop) override {
        // Any mode other than the boot loader counts as the switch to the application.
        const Step step = mode == link::kModeBootLoader ? Step::Boot : Step::App;
        if (step == Step::App) {
            // The lock is scoped to this block because hold takes the same mutex, which is not
            // recursive.
            std::lock_guard lk(s_->mu);
            s_->progressAtApp = s_->record->Status().progress;
        }
        // A stopped hold answers non-zero, the same as a failed switch.
        if (!s_->hold(step, stop)) return 1;
        return s_->failAt == step ? 1 : 0;
    }
    std::int64_t Erase(std::uint32_t, std::uint32_t) override {
        s_->hold(Step::Erase);
        return s_->failAt == Step::Erase ? 5 : 0;
    }
    std::int64_t DataWrite(std::uint32_t address, std::uint32_t length, std::uint32_t offset,
                           std::span<const std::uint8_t> chunk) override {
        std::lock_guard lk(s_->mu);
        // Recorded before the refusal is decided, so the size is the 1-based number of this chunk.
        // With failChunk 3 the third call makes it 3 and is refused, leaving three writes but only
        // 512 bytes in flash.
        s_->writes.push_back({address, length, offset, static_cast<std::uint32_t>(chunk.size()),
                              s_->record->Status().progress});
        if (s_->failAt == Step::Chunk && static_cast<int>(s_->writes.size()) == s_->failChunk)
            return 5;
        s_->flash.insert(s_->flash.end(), chunk.begin(), chunk.end());
        return 0;
    }

private:
    std::shared_ptr<Script> s_;
};

std::vector<std::uint8_t> image(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Gives 3, 10, 17 and so on, cut to a byte. The pattern repeats after 256 bytes, so full
    // chunks look alike and it is the offsets in writes that prove their order.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

class ImageUpdateTest : public ::testing::Test {
protected:
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::unique_ptr<ImageUpdate> up_;
    common::ConsoleCapture console_;

    // The factory holds its own reference to the script, so the script outlives any fake made from
    // it. A test that replaces script_ must call this again, or the record would go on using the
    // old script.
    void make() {
        up_ =
            std::make_unique<ImageUpdate>([s = script_] { return std::make_unique<FakeTarget>(s); },
                                          UpdateTiming{.modeSwitchWait = 1ms, .eraseTimeout = 1ms});
        script_->record = up_.get();
    }
    void SetUp() override { make(); }

    ::testing::AssertionResult ended() {
        return eventually([&] { return !up_->Running(); }, "the job to end");
    }
};

struct ChunkCase {
    std::size_t length;
    std::vector<Script::Write> writes;
    std::string lastPer;  // the console's percentage after the last chunk
};

class ImageUpdateChunks : public ImageUpdateTest,
                          public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ImageUpdateChunks, WritesChunksWithProgressAndEndsDone) {
    const ChunkCase& c = GetParam();
    const auto data = image(c.length);
    ASSERT_TRUE(up_->Start(kAddr, data));
    ASSERT_TRUE(ended());

    const UpdateStatus st = up_->Status();
    EXPECT_EQ(st.state, UpateState::Done);
    EXPECT_EQ(st.progress, 1000);
    EXPECT_FALSE(st.err);
    std::lock_guard lk(script_->mu);
    EXPECT_EQ(script_->writes, c.writes);
    EXPECT_EQ(script_->flash, data);
    // 950 is 150 plus the full 800 for the data; the last 50 come only after the switch to the
    // application.
    EXPECT_EQ(script_->progressAtApp, 950);
    const std::string text = console_.Text();
    EXPECT_NE(text.find(c.lastPer), std::string::npos) << text;
    for (const char* line :
         {"Image Update Start\n", "Image Update Connect\n", "Image Update Jump Boot\n",
          "Image Update ERASE\n", "Image Update WRITE DATA\n", "Data Write Done\r\n",
          "Image Update Jump APP\n", "Image Update Done\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The lengths cover several chunks with a short last one, exactly one chunk, one byte over, and a
// single byte. Shares are cut to whole numbers: after 256 of 1000 bytes, 204.8 is added to 150 and
// 354 is reported. The console line pairs the last chunk's offset with the share reached after it,
// hence 768/1000 beside 800.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ImageUpdateChunks,
    ::testing::Values(
        // Progress before each chunk: 150 after the erase, then 150 + the bytes' share of 800.
        ChunkCase{1000,
                  {{kAddr, 1000, 0, 256, 150},
                   {kAddr, 1000, 256, 256, 354},
                   {kAddr, 1000, 512, 256, 559},
                   {kAddr, 1000, 768, 232, 764}},
                  "data write address 8000000, 768/1000, per 800.000000%\r\n"},
        ChunkCase{256, {{kAddr, 256, 0, 256, 150}}, "0/256, per 800.000000%\r\n"},
        ChunkCase{257,
                  {{kAddr, 257, 0, 256, 150}, {kAddr, 257, 256, 1, 946}},
                  "256/257, per 800.000000%\r\n"},
        ChunkCase{1, {{kAddr, 1, 0, 1, 150}}, "0/1, per 800.000000%\r\n"}));

struct FailCase {
    Step at;
    int chunk;
    std::string err;
    int progress;
};

class ImageUpdateFailures : public ImageUpdateTest,
                            public ::testing::WithParamInterface<FailCase> {};

// A failed job goes back to Idle, so the error text and the progress that was kept are what tell
// it from a job never started.
TEST_P(ImageUpdateFailures, NamesTheFailedStepAndKeepsProgress) {
    const FailCase& c = GetParam();
    script_->failAt = c.at;
    script_->failChunk = c.chunk;
    ASSERT_TRUE(up_->Start(kAddr, image(1000)));
    ASSERT_TRUE(ended());

    const UpdateStatus st = up_->Status();
    EXPECT_EQ(st.state, UpateState::Idle);
    EXPECT_EQ(st.progress, c.progress);
    EXPECT_EQ(st.err.value_or("<none>"), c.err);

    // A cancel after a failed job sends nothing and answers with the failure.
    const CancelOutcome out = up_->Cancel();
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.text, c.err);
    EXPECT_EQ(out.status.state, UpateState::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ImageUpdateFailures,
    ::testing::Values(FailCase{Step::Connect, 0, "Connect Fail", 0},
                      FailCase{Step::Boot, 0, "Mode Jump Boot Fail", 100},
                      FailCase{Step::Erase, 0, "Erase Fail", 100},
                      FailCase{Step::Chunk, 1, "Write Fail address 8000000, len 1000, off 0", 150},
                      FailCase{Step::Chunk, 3, "Write Fail address 8000000, len 1000, off 512",
                               559},
                      FailCase{Step::App, 0, "Mode Jump APP Fail", 950}));

TEST_F(ImageUpdateTest, CancelWithoutJobAnswersNoStart) {
    const CancelOutcome out = up_->Cancel();
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.text, "Update no Start");
    EXPECT_EQ(out.status.state, UpateState::Idle);
    EXPECT_EQ(out.status.progress, 0);
}

TEST_F(ImageUpdateTest, CancelDuringEraseIsTakenAfterTheErase) {
    script_->holdAt = Step::Erase;
    ASSERT_TRUE(up_->Start(kAddr, image(1000)));
    ASSERT_TRUE(eventually([&] { return script_->Arrived(); }, "the erase"));

    // Cancel blocks until the job answers it, so it needs a thread of its own while this one
    // releases the erase.
    auto cancel = std::async(std::launch::async, [&] { return up_->Cancel(); });
    // Releasing before the cancel is registered would let the job pass the boundary after the
    // erase and start writing.
    ASSERT_TRUE(eventually([&] { return up_->CancelPending(); }, "the cancel to wait"));
    EXPECT_EQ(cancel.wait_for(0s), std::future_status::timeout);  // not before the erase ends
    script_->Release();

    const CancelOutcome out = cancel.get();
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.text, "Has been Canceled");
    EXPECT_EQ(out.status.state, UpateState::Canceled);
    ASSERT_TRUE(ended());
    EXPECT_EQ(up_->Status().state, UpateState::Canceled);
    EXPECT_NE(console_.Text().find("Image Update Cancel\n"), std::string::npos);
    std::lock_guard lk(script_->mu);
    EXPECT_TRUE(script_->writes.empty());  // taken at the boundary after the erase
}

TEST_F(ImageUpdateTest, CancelGivesUpWhenTheJobEndsWithoutTakingIt) {
    struct Case {
        Step hold, fail;
        UpateState state;
        std::string text;
    };
    // The job fails in the held step, or finishes: neither takes the waiting cancel.
    for (const Case& c : {Case{Step::Erase, Step::Erase, UpateState::Idle, "Erase Fail"},
                          Case{Step::App, Step::None, UpateState::Done, "Update no Start"}}) {
        SCOPED_TRACE(c.text);
        // The new script comes first, because make() binds the record to whatever script_ holds at
        // that moment.
        script_ = std::make_shared<Script>();
        script_->holdAt = c.hold;
        script_->failAt = c.fail;
        make();
        ASSERT_TRUE(up_->Start(kAddr, image(600)));
        ASSERT_TRUE(eventually([&] { return script_->Arrived(); }, "the held step"));
        auto cancel = std::async(std::launch::async, [&] { return up_->Cancel(); });
        ASSERT_TRUE(eventually([&] { return up_->CancelPending(); }, "the cancel to wait"));
        script_->Release();
        const CancelOutcome out = cancel.get();
        EXPECT_EQ(out.rc, 1);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.status.state, c.state);
    }
}

TEST_F(ImageUpdateTest, SecondStartWhileRunningIsRefused) {
    script_->holdAt = Step::Erase;
    ASSERT_TRUE(up_->Start(kAddr, image(300)));
    ASSERT_TRUE(eventually([&] { return script_->Arrived(); }, "the erase"));
    EXPECT_FALSE(up_->Start(kAddr + 0x1000, image(10)));
    // The refused start must leave the running job's state alone; the address check below shows
    // that its target is unchanged too.
    EXPECT_EQ(up_->Status().state, UpateState::Erase);
    script_->Release();
    ASSERT_TRUE(ended());
    {
        std::lock_guard lk(script_->mu);
        // 300 bytes make two chunks, 256 and 44.
        ASSERT_EQ(script_->writes.size(), 2u);
        EXPECT_EQ(script_->writes[0].addr, kAddr);
        script_->writes.clear();
        script_->flash.clear();
    }
    // Once it has ended a new start runs again from the connect step.
    script_->holdAt = Step::None;
    ASSERT_TRUE(up_->Start(kAddr + 0x1000, image(10)));
    ASSERT_TRUE(ended());
    EXPECT_EQ(up_->Status().state, UpateState::Done);
}

TEST_F(ImageUpdateTest, RefusesAnEmptyImage) { EXPECT_FALSE(up_->Start(kAddr, {})); }

// The boot switch is held because ModeSet passes its stop token to the hold. The stop makes it
// answer non-zero, yet the job reports being abandoned and not a failed boot switch. After
// Shutdown the record takes no new job.
TEST_F(ImageUpdateTest, ShutdownEndsAModeWaitAndJoinsTheJob) {
    script_->holdAt = Step::Boot;
    ASSERT_TRUE(up_->Start(kAddr, image(1000)));
    ASSERT_TRUE(eventually([&] { return script_->Arrived(); }, "the mode switch"));
    up_->Shutdown();  // returns once the job has ended; the hold never gets released
    EXPECT_FALSE(up_->Running());
    const UpdateStatus st = up_->Status();
    EXPECT_EQ(st.state, UpateState::Idle);
    EXPECT_EQ(st.err.value_or(""), "Update abandoned");
    EXPECT_FALSE(up_->Start(kAddr, image(10)));
}

}  // namespace
}  // namespace amp::update
