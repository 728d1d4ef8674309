// The scene requests (command byte 16) over gRPC against the simulated amplifier.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ampsim/TuneState.h"
#include "jsonpath/JsonPath.h"
#include "nmp/Records.h"
#include "testsupport/ServiceFixture.h"

namespace {
using namespace std::chrono_literals;

// Sent as the command byte of a request. This suite uses it to store presets and to list them all.
constexpr std::uint8_t kPreset2 = 10;
constexpr std::uint8_t kScene = 16;
// Only the restore test sends this, to switch between the two channel layouts.
constexpr std::uint8_t kChannelConfig = 19;
constexpr auto kBound = 60s;  // a whole scene read on a loaded machine

const std::string kStart = R"({"method":"start","type":"read","body":{}})";
const std::string kQuery = R"({"method":"query","type":"read","body":{}})";
const std::string kDataGet = R"({"method":"dataget","type":"read","body":{}})";
const std::string kRestore = R"({"method":"restore","type":"write","body":{}})";
// Restore and a successful set also answer with this very text, so it means "rc 0" for the whole
// command and not only "started".
const std::string kStarted = R"({"method":"scene","type":"read","rc":0})";
const std::string kRefused = R"({"method":"scene","type":"read","rc":1})";

// Builds the reply expected to a query. The tests compare it as text, so the service's key order
// and spacing must match what Dump writes. Progress is in thousandths, cut down to a whole number:
// two of six tasks give 2000 / 6 = 333.
std::string query(int progress, int done, int num) {
    return jsonpath::Dump(
        jsonpath::Json{{"progress", progress}, {"donetasks", done}, {"numtasks", num}});
}

/// Holds every preset call at the device until the test lets it through, so that the test sees
/// the scene read between its tasks. A held call is let through within one gRPC round trip.
class CallGate {
public:
    // Puts a waiting handler in front of the device's own one. The own handler must be looked up
    // before Register takes over its key, since the new one ends by calling it. The new handler
    // keeps a pointer to this gate, so no call may reach it once the gate is destroyed. Install it
    // before the scene start, or the first calls could pass unheld.
    void Install(ampsim::Device& device) {
        const nmp::Ogi key{nmp::TuneModeWriteReq::kOp, nmp::TuneModeWriteReq::kGroup,
                           nmp::TuneModeWriteReq::kId};
        auto inner = device.Find(key);
        device.Register(key, [this, inner](const nmp::NmpReq& req, ampsim::DeviceState& st,
                                           const ampsim::Faults& f) {
            const auto& w = static_cast<const nmp::TuneModeWriteReq&>(req);
            // Only requests of type 0 are held and reported; the others go straight on to the
            // device's own handler.
            if (w.Type == 0) {
                std::unique_lock lk(mu_);
                // The number is set and announced under the lock, and the wait below then releases
                // the lock, so WaitFor can wake and see the call while it is still held.
                waiting_ = w.Preset;
                cv_.notify_all();
                // The 10 s limit keeps a failed test from blocking the device for good: after it
                // the call goes on even though it was not allowed.
                cv_.wait_for(lk, 10s, [&] { return allowed_ >= w.Preset; });
                // Back to "none held", so that a later WaitFor cannot take this finished call for
                // a waiting one.
                waiting_ = 0;
            }
            // The lock is gone by now, so the device's work never blocks a test thread in WaitFor
            // or Allow.
            return inner(req, st, f);
        });
    }
    ::testing::AssertionResult WaitFor(int preset) {
        // Succeeds only while a call of exactly this preset is held. A call that was allowed
        // beforehand may pass unseen, and the wait then runs into kBound; a test therefore waits
        // for a preset first and allows it afterwards.
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, kBound, [&] { return waiting_ == preset; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no call of preset " << preset;
    }
    // Sets a ceiling and not a single permit: Allow(2) lets presets 1 and 2 through, now or later,
    // and still holds 3.
    void Allow(int preset) {
        std::lock_guard lk(mu_);
        allowed_ = preset;
        cv_.notify_all();
    }

private:
    // Guards waiting_ and allowed_, which the device's handler and the test thread both use.
    std::mutex mu_;
    std::condition_variable cv_;
    // The preset whose call is held, 0 when there is none.
    int waiting_ = 0;
    // The highest preset number let through. At 0 every preset from 1 up is held.
    int allowed_ = 0;
};

// Opens the link for every test. The gate stays out of the way until a test installs it, so tests
// without it run the job at full speed.
class ScenesTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first, because Open works on what it provides.
        ServiceFixture::SetUp();
        ASSERT_TRUE(Open());
    }
    void TearDown() override {
        // This has to come before the base teardown, which could otherwise meet a call that still
        // waits out its 10 s. The tests use presets 1 to 6, so 1000 is above all of them.
        gate_.Allow(1000);  // never leave a call held
        ServiceFixture::TearDown();
    }

    /// Names every preset and gives each a parameter memory of its own of the live size.
    void sixNamedPresets() {
        // The names go through the service, but the memories are written straight into the
        // simulator afterwards, which replaces whatever the store requests left there.
        for (int n = 1; n <= 6; ++n) {
            jsonpath::Json req = {
                {"method", "preset"},
                {"type", "write"},
                {"body", {{"preset", n}, {"name", "P" + std::to_string(n)}, {"action", "store"}}}};
            ASSERT_EQ(Read(kPreset2, jsonpath::Dump(req)),
                      R"({"method":"preset","type":"writeRsp","rc":0})");
        }
        Device().WithState([](ampsim::DeviceState& st) {
            for (int n = 1; n <= 6; ++n) {
                // Presets is indexed by the preset number itself, so element 0 is left alone.
                auto& m = st.Tune.Presets[static_cast<std::size_t>(n)].Memory;
                // Each byte is cut to 8 bits: preset 1 starts 53, 60, 67 and preset 6 starts at
                // 318 - 256 = 62. At any one position the six presets differ, so a mixed-up preset
                // or a shifted offset shows.
                for (std::size_t i = 0; i < m.size(); ++i)
                    m[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(n) * 53);
            }
        });
    }

    // Returns a copy taken under WithState, so a snapshot from before the job keeps its bytes
    // while the device goes on changing.
    std::vector<std::uint8_t> live() {
        return Device().WithState([](ampsim::DeviceState& st) { return st.Memory; });
    }

    ::testing::AssertionResult jobEnds() {
        // Polls the query until all six tasks count as done. It says nothing of how the tasks
        // went; the tests look at the document for that.
        return testsupport::Eventually(
            [&] { return jsonpath::Int(std::string_view(Read(kScene, kQuery)), "donetasks") == 6; },
            kBound, "six tasks done");
    }

    // Shared with the device's handler once installed, which is why TearDown opens it before
    // anything else.
    CallGate gate_;
};

TEST_F(ScenesTest, BeforeAnyStart) {
    // With no job yet the task count is 0 as well, which tells this state from a job that has
    // begun and done 0 of 6.
    EXPECT_EQ(Read(kScene, kQuery), query(0, 0, 0));
    EXPECT_EQ(Read(kScene, kRestore), kRefused);
    EXPECT_EQ(Read(kScene, kDataGet), "");
}

// Steps the job one preset at a time: wait until the call is held, read the state, let the call
// go, then check what was read.
TEST_F(ScenesTest, ProgressAfterEachOfSixNamedPresets) {
    sixNamedPresets();
    gate_.Install(Device());
    ASSERT_EQ(Read(kScene, kStart), kStarted);
    // The progress while preset p is held, when p - 1 tasks are done: for p = 5 that is 4000 / 6 =
    // 666.
    const int want[] = {0, 166, 333, 500, 666, 833};
    for (int p = 1; p <= 6; ++p) {
        ASSERT_TRUE(gate_.WaitFor(p));
        // The held call must be let through before the service's two tries of 500 ms run out,
        // so only the reads happen while it is held. The document grows by a whole parameter
        // set per preset, and reading it back under a sanitizer on a busy machine would take
        // longer than that: it is read while it holds no preset and one.
        const std::string progress = Read(kScene, kQuery);
        const std::string document = p <= 2 ? Read(kScene, kDataGet) : std::string();
        // Let through before the checks, so that neither comparing nor parsing uses up the time
        // the held call has.
        gate_.Allow(p);
        EXPECT_EQ(progress, query(want[p - 1], p - 1, 6));
        // For these presets no document was read, and the empty string would not parse.
        if (p > 2) continue;
        // While the job runs the document is whole but holds fewer than six presets.
        auto doc = jsonpath::Parse(document);
        ASSERT_TRUE(doc.Ok());
        EXPECT_EQ(jsonpath::Length(*doc, "preset.#"), static_cast<std::size_t>(p - 1));
    }
    ASSERT_TRUE(jobEnds());
    EXPECT_EQ(Read(kScene, kQuery), query(1000, 6, 6));

    auto doc = jsonpath::Parse(Read(kScene, kDataGet));
    ASSERT_TRUE(doc.Ok());
    ASSERT_EQ(jsonpath::Length(*doc, "preset.#"), 6u);
    for (int n = 1; n <= 6; ++n) {
        // The arrays in the document count from 0, so preset 1 is at index 0.
        const std::string i = std::to_string(n - 1);
        EXPECT_EQ(jsonpath::String(*doc, "presetname." + i), "P" + std::to_string(n));
        // Each entry is a string that itself holds a JSON text, so it is taken out as a string and
        // then checked for being valid JSON.
        EXPECT_TRUE(jsonpath::Valid(jsonpath::String(*doc, "preset." + i))) << n;
    }
    EXPECT_TRUE(jsonpath::Valid(jsonpath::String(*doc, "cureq")));
}

TEST_F(ScenesTest, SecondStartDuringAJobIsRefused) {
    sixNamedPresets();
    gate_.Install(Device());
    ASSERT_EQ(Read(kScene, kStart), kStarted);
    // Read while the first preset call cannot pass the gate, so this is the state captured at the
    // start, before any preset changed the live memory.
    const std::string cureq = jsonpath::String(std::string_view(Read(kScene, kDataGet)), "cureq");
    // Lets presets 1 and 2 pass. Once 3 is held, two tasks are done and the job is certainly still
    // running.
    gate_.Allow(2);
    ASSERT_TRUE(gate_.WaitFor(3));

    EXPECT_EQ(Read(kScene, kStart), kRefused);
    // The refused start must not reset the running job: the count is still at two of six.
    EXPECT_EQ(Read(kScene, kQuery), query(333, 2, 6));

    gate_.Allow(6);
    ASSERT_TRUE(jobEnds());
    auto doc = jsonpath::Parse(Read(kScene, kDataGet));
    ASSERT_TRUE(doc.Ok());
    // A second start that had captured the state again would have put other values here, as two
    // presets had been called by then.
    EXPECT_EQ(jsonpath::String(*doc, "cureq"), cureq);
    // Exactly six entries: the refused start added none of its own.
    EXPECT_EQ(jsonpath::Length(*doc, "preset.#"), 6u);
    EXPECT_EQ(jsonpath::Length(*doc, "presetname.#"), 6u);
}

TEST_F(ScenesTest, SeededPresetsWithoutNameGiveNoEqData) {
    // Runs on the presets the simulator comes with. All six tasks count as done even though two of
    // them make no call to the device.
    ASSERT_EQ(Read(kScene, kStart), kStarted);
    ASSERT_TRUE(jobEnds());
    auto doc = jsonpath::Parse(Read(kScene, kDataGet));
    ASSERT_TRUE(doc.Ok());
    // 4 has no name, 5 is empty: nothing is called for them.
    EXPECT_EQ(jsonpath::String(*doc, "preset.3"), "No EQ Data");
    EXPECT_EQ(jsonpath::String(*doc, "preset.4"), "No EQ Data");
    EXPECT_EQ(jsonpath::String(*doc, "presetname.0"), "主场景");
    EXPECT_EQ(jsonpath::String(*doc, "presetname.5"), "Backup-备备备备备备");
    EXPECT_TRUE(jsonpath::Valid(jsonpath::String(*doc, "preset.5")));
}

// The parameter is the number of outputs in the layout, 16 or 12.
class SceneRestoreTest : public ScenesTest, public ::testing::WithParamInterface<int> {};

TEST_P(SceneRestoreTest, LeavesTheLiveMemoryAsBeforeTheRead) {
    const bool twelve = GetParam() == 12;
    if (twelve) {
        // The layout is switched before the presets are filled and the snapshot is taken, so that
        // everything after it works on the smaller memory. Success is answered with a single zero
        // byte, not with JSON.
        ASSERT_EQ(Read(kChannelConfig, R"({"inputchnum":12,"outputchnum":16})"),
                  std::string(1, '\0'));
        Device().WithState([](ampsim::DeviceState& st) { st.Memory.resize(3176); });
    }
    sixNamedPresets();
    // The flag byte of a gain record (the outputs' and the main gain) carries two bits, mute
    // and invert; a device never sets the others, and the parameter document has no place for
    // them.
    const std::size_t gainBase = twelve ? 2880 : 3840, gains = twelve ? 13 : 17;
    Device().WithState([&](ampsim::DeviceState& st) {
        for (std::size_t k = 0; k < gains; ++k) st.Memory[gainBase + 4 * k] &= 0x03;
    });
    // Taken after the flag bytes are masked; otherwise bits that the document cannot carry would
    // count as differences.
    const std::vector<std::uint8_t> before = live();
    ASSERT_EQ(Read(kScene, kStart), kStarted);
    ASSERT_TRUE(jobEnds());
    // Guards the test itself: if the job had left the memory alone, a restore that does nothing
    // would pass too.
    ASSERT_NE(live(), before) << "the calls should have changed the live memory";

    EXPECT_EQ(Read(kScene, kRestore), kStarted);
    const std::vector<std::uint8_t> after = live();
    // The loop below indexes both vectors by the size of one, so the sizes must agree first.
    ASSERT_EQ(after.size(), before.size());
    // Counts all differing bytes but keeps the position of the first only, which gives a short
    // message instead of two dumps of several thousand bytes.
    std::size_t differ = 0, first = after.size();
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first differing byte at " << first;
    if (twelve) (void)Read(kChannelConfig, R"({"inputchnum":16,"outputchnum":22})");
}

// Gives the cases the names Outputs16 and Outputs12.
INSTANTIATE_TEST_SUITE_P(Layouts, SceneRestoreTest, ::testing::Values(16, 12),
                         [](const auto& p) { return "Outputs" + std::to_string(p.param); });

TEST_F(ScenesTest, RestoreReportsAFailedWrite) {
    ASSERT_EQ(Read(kScene, kStart), kStarted);
    ASSERT_TRUE(jobEnds());
    // The fault is set only after the job has ended, so it meets the restore and not the scene
    // read.
    ampsim::Faults f;
    f.RefuseTuneWriteAt = 0;
    f.RefuseTuneRc = 5;
    Sim().SetFaults(f);
    // The device's 5 does not reach the client: a failed restore answers rc 1, unlike the name
    // block and the erase in the next test, which pass the device's code on.
    EXPECT_EQ(Read(kScene, kRestore), kRefused);
}

TEST_F(ScenesTest, PresetNameBlockAndErasePassTheDeviceRc) {
    struct Case {
        const char* what;
        std::string request;
        ampsim::Faults faults;
        std::string reply;
        // The expected growth of the device's counters in this case. A refused request counts as
        // 0.
        int writes, erases;  // served by the device
    };
    ampsim::Faults none, refuseWrite, refuseErase;
    refuseWrite.SceneWriteRc = 6;
    refuseErase.SceneEraseRc = 9;
    // The cases share one device and run in this order; the memory check at the end depends on the
    // first write coming before the erase.
    const Case cases[] = {
        {"name block", R"({"method":"set","type":"write","body":{"addr":4,"data":"abc"}})", none,
         kStarted, 1, 0},
        {"other address sends nothing",
         R"({"method":"set","type":"write","body":{"addr":3,"data":"x"}})", none, kStarted, 0, 0},
        {"name block refused", R"({"method":"set","type":"write","body":{"addr":4,"data":"abc"}})",
         refuseWrite, R"({"method":"scene","type":"read","rc":6})", 0, 0},
        {"erase", R"({"method":"erase","type":"write","body":{"addr":4,"len":2}})", none,
         R"({"method":"sceneErase","type":"writeRsp","rc":0,"body":""})", 0, 1},
        {"erase refused", R"({"method":"erase","type":"write","body":{"addr":4,"len":2}})",
         refuseErase, R"({"method":"sceneErase","type":"writeRsp","rc":9,"body":""})", 0, 0},
        {"unknown pair", R"({"method":"erase","type":"read"})", none, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the faults of the case before, so a refusal does not carry over.
        Sim().SetFaults(c.faults);
        // The counters run on over all cases, so each case compares the values before and after
        // its request.
        const auto [w0, e0] = Device().WithState([](ampsim::DeviceState& st) {
            return std::pair{st.Scene.SceneWrites, st.Scene.SceneErases};
        });
        EXPECT_EQ(Read(kScene, c.request), c.reply);
        const auto [w1, e1] = Device().WithState([](ampsim::DeviceState& st) {
            return std::pair{st.Scene.SceneWrites, st.Scene.SceneErases};
        });
        EXPECT_EQ(w1 - w0, c.writes);
        EXPECT_EQ(e1 - e0, c.erases);
    }
    const auto block = Device().WithState([](ampsim::DeviceState& st) {
        return std::vector<std::uint8_t>(st.Scene.SceneMemory.begin() + 4,
                                         st.Scene.SceneMemory.begin() + 8);
    });
    // The write puts 'a', 'b', 'c' at 4, 5 and 6, then the erase of two bytes from 4 sets 4 and 5
    // to 0xFF. So 'c' survives, and 7 shows that the write stopped after three bytes.
    EXPECT_EQ(block, (std::vector<std::uint8_t>{0xFF, 0xFF, 'c', 0xFF}));
}

// A name that cannot be decoded fails the list and the scene start; the state stays.
class BrokenDecoder final : public platform::TextEncoding {
public:
    common::Result<std::unique_ptr<platform::TextConverter>> NewDecoder() const override {
        return common::Error(common::ErrorKind::Io, "no converter");
    }
    // Encoding still works, so the failures in the test below come from reading names, not from
    // writing them.
    common::Result<std::unique_ptr<platform::TextConverter>> NewEncoder() const override {
        return platform::Gb18030()->NewEncoder();
    }
};

class ScenesBrokenNamesTest : public ScenesTest {
protected:
    void Configure(amp::AmpSettings& s) const override {
        // Goes in through the settings, so the service under test uses the broken decoder from its
        // start.
        s.presetNameEncoding = std::make_shared<BrokenDecoder>();
    }
};

TEST_F(ScenesBrokenNamesTest, ListAndStartFail) {
    EXPECT_EQ(Read(kPreset2, R"({"method":"presetAll","type":"read","body":{}})"),
              R"({"method":"presetAll","type":"readRsp","rc":1})");
    EXPECT_EQ(Read(kScene, kStart), kRefused);
    // The failed start leaves no half-begun job: the answers from here on are those of a service
    // that was never asked to start.
    EXPECT_EQ(Read(kScene, kQuery), query(0, 0, 0));
    EXPECT_EQ(Read(kScene, kDataGet), "");
    EXPECT_EQ(Read(kScene, kRestore), kRefused);
}

}  // namespace
