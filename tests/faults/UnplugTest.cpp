// The amplifier's cable pulled in the middle of a long job: a full parameter write, a scene read
// and a firmware update. The service must stay up, notice the loss and close the link, end the
// job in its failure state with its text, leave no link task behind, and open the link again
// to a device plugged in afterwards, where the same job then succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "ampsim/TuneState.h"
#include "eq/EqService.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "nmp/Records.h"
#include "testsupport/ServiceFixture.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kScene = 16;
constexpr std::uint8_t kEqWrite = 13;
constexpr std::uint32_t kFlashAddr = ampsim::kFlashBase + 0x4000;
constexpr auto kBound = 30s;  // any wait here, generous for loaded and sanitized runs

// The tasks of an open link, by the names they give themselves.
const std::vector<std::string> kLinkTasks = {"watchdog", "dltreader", "serialrx"};

int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) ++n;
    }
    return n;
}

bool noThreadNamed(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (threadsNamed(name) != 0) return false;
    return true;
}

std::string request(std::string_view method, std::string_view type, std::string_view body) {
    return "{\"method\":\"" + std::string(method) + "\",\"type\":\"" + std::string(type) +
           "\",\"body\":" + std::string(body) + "}";
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    return v;
}

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class UnplugTest;

// One long job, how to pull the cable in its middle, and what its failure and a later success
// look like to the GUI.
struct JobCase {
    const char* name;
    nmp::Ogi pullAt;  // the request during which the cable goes
    int nth;          // at its n-th arrival
    /// Sets the job going; returns once the request that started it has been answered.
    std::function<void(UnplugTest&)> start;
    /// True once the job has ended (on a request thread or its own).
    std::function<bool(UnplugTest&)> ended;
    /// Checks the failure state the GUI sees after the cable went.
    std::function<void(UnplugTest&)> failed;
    /// Checks that the same job, run again on the new device, succeeded.
    std::function<void(UnplugTest&)> succeeded;
    /// The job's own thread, if it has one.
    const char* jobThread;
};
void PrintTo(const JobCase& c, std::ostream* os) { *os << c.name; }

class UnplugTest : public testsupport::ServiceFixture,
                   public ::testing::WithParamInterface<JobCase> {
public:
    // The job cases drive the service through these.
    using ServiceFixture::Amp;
    using ServiceFixture::Device;
    using ServiceFixture::Read;

    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Open());
        shortenDeviceTimes();
        Amp().Updater().SetTiming({.modeSwitchWait = 100ms, .eraseTimeout = 2s});
    }

    // Short link times, so that a lost device is noticed in a fraction of a second.
    void Configure(amp::AmpSettings& settings) const override {
        settings.deviceCheckTimeout = 200ms;
        settings.watchdogPeriod = 150ms;
        settings.watchdogRetry = 100ms;
        settings.dltErrorPause = 50ms;
        settings.defaultEqFile = Dir() / "DefaultEQ.hex";
    }

    void shortenDeviceTimes() {
        Device().WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 20ms; });
    }

    // Pulls the cable when the device receives the n-th request of this kind, before it
    // answers it; notes the time.
    void pullCableAt(nmp::Ogi key, int nth) {
        auto inner = Device().Find(key);
        ASSERT_TRUE(inner) << "no handler to wrap";
        auto seen = std::make_shared<int>(0);  // touched on the simulator's reader thread only
        ampsim::Simulator* sim = &Sim();
        Device().Register(
            key, [this, inner, seen, nth, sim](const nmp::NmpReq& req, ampsim::DeviceState& st,
                                               const ampsim::Faults& f) {
                if (++*seen == nth) {
                    pulledAt_.store(Clock::now().time_since_epoch().count());
                    sim->Unplug();
                }
                return inner(req, st, f);
            });
    }

    Clock::time_point pulledAt() const {
        return Clock::time_point(Clock::duration(pulledAt_.load()));
    }
    bool pulled() const { return pulledAt_.load() != 0; }

    std::string gainSetStatus() {
        ovra::AmpGain gain;
        ovra::AmpStatus st;
        const auto rpc = Stub().AmpGainSet(Ctx().get(), gain, &st);
        return rpc.ok() ? st.status() + "/" + st.error() : "rpc: " + rpc.error_message();
    }

    std::string writeHex(const Bytes& data) {
        hexa::Image image;
        EXPECT_TRUE(image.Add(kFlashAddr, data).Ok());
        const fs::path file = Dir() / "firmware.hex";
        std::ofstream(file) << hexa::ToHex(image);
        return file.string();
    }

    // What the tests compare: a full parameter set other than the device's.
    std::string fullDocument() {
        Bytes memory = Device().WithState([](ampsim::DeviceState& st) { return st.Memory; });
        for (auto& b : memory) b = static_cast<std::uint8_t>(b ^ 0x5A);
        auto codec = eq::New();
        codec.SetTrace(nullptr);
        return *codec.EqDecode(memory, 0);
    }
    std::string document_;
    std::string startReply_;  // the reply to the request that started the job
    const Bytes firmware_ = pattern(1000, 9);

private:
    std::atomic<Clock::rep> pulledAt_{0};
};

TEST_P(UnplugTest, JobFailsLinkClosesAndTheNextOpenWorks) {
    const JobCase& c = GetParam();
    for (const auto& name : kLinkTasks) {
        EXPECT_TRUE(Eventually([&] { return threadsNamed(name) == 1; }, kBound,
                               name + " to run while the link is open"));
    }

    pullCableAt(c.pullAt, c.nth);
    c.start(*this);

    // The job ends in its failure state; every call has returned by now.
    ASSERT_TRUE(Eventually([&] { return c.ended(*this); }, kBound, "the job to end"));
    ASSERT_TRUE(pulled()) << "the job ended before the cable went";
    const auto jobEnded = msSince(pulledAt());
    c.failed(*this);

    // The watchdog notices the silent device and closes the link; its tasks end.
    ASSERT_TRUE(Eventually([&] { return !Amp().IsOpen(); }, kBound, "the link to close"));
    const auto linkClosed = msSince(pulledAt());
    EXPECT_EQ(gainSetStatus(), "fail/Serial is Close");
    EXPECT_TRUE(
        Eventually([&] { return noThreadNamed(kLinkTasks); }, kBound, "the link's tasks to end"));
    if (c.jobThread) {
        EXPECT_TRUE(Eventually([&] { return threadsNamed(c.jobThread) == 0; }, kBound,
                               "the job's thread to end"));
    }

    // The service is up; a device plugged in again is found, and the same job succeeds.
    ovra::HelloRequest hello;
    hello.set_name("x");
    ovra::HelloReply helloReply;
    EXPECT_TRUE(Stub().SayHello(Ctx().get(), hello, &helloReply).ok());
    ASSERT_TRUE(Replug());
    shortenDeviceTimes();
    const auto replugged = Clock::now();
    ASSERT_TRUE(Open());
    const auto reopened = msSince(replugged);
    EXPECT_TRUE(Amp().IsOpen());
    c.start(*this);
    ASSERT_TRUE(Eventually([&] { return c.ended(*this); }, kBound, "the job to end again"));
    c.succeeded(*this);

    std::cout << "[figures] " << c.name << ": job failed " << jobEnded
              << " ms after the cable went, link closed after " << linkClosed
              << " ms; next open took " << reopened << " ms\n";
    RecordProperty("job_failed_ms", std::to_string(jobEnded));
    RecordProperty("link_closed_ms", std::to_string(linkClosed));
    RecordProperty("reopen_ms", std::to_string(reopened));
}

// ---- the three jobs ---------------------------------------------------------------------

const nmp::Ogi kTuneWrite{nmp::TuneWriteReq::kOp, nmp::TuneWriteReq::kGroup,
                          nmp::TuneWriteReq::kId};
const nmp::Ogi kPresetCall{nmp::TuneModeWriteReq::kOp, nmp::TuneModeWriteReq::kGroup,
                           nmp::TuneModeWriteReq::kId};
const nmp::Ogi kTuneRead{nmp::TuneReadReq::kOp, nmp::TuneReadReq::kGroup, nmp::TuneReadReq::kId};
const nmp::Ogi kModeSwitch{nmp::ImageSessionWriteReq::kOp, nmp::ImageSessionWriteReq::kGroup,
                           nmp::ImageSessionWriteReq::kId};
const nmp::Ogi kDataWrite{nmp::ImageDataWriteReq::kOp, nmp::ImageDataWriteReq::kGroup,
                          nmp::ImageDataWriteReq::kId};

std::string sceneQuery(UnplugTest& t) {
    return t.Read(kScene, R"({"method":"query","type":"read","body":{}})");
}
jsonpath::Json sceneDocument(UnplugTest& t) {
    auto doc = jsonpath::Parse(t.Read(kScene, R"({"method":"dataget","type":"read","body":{}})"));
    EXPECT_TRUE(doc.Ok());
    return doc.Ok() ? *doc : jsonpath::Json();
}
std::string updateStatus(UnplugTest& t) {
    return t.Read(kImage, request("updateStatus", "read", "{}"));
}

// A full parameter write (22 chunks) loses the device at its fifth chunk: the write stops
// there and counts as failed; afterwards the whole set arrives.
const JobCase kParameterWrite{
    .name = "ParameterWrite",
    .pullAt = kTuneWrite,
    .nth = 5,
    .start =
        [](UnplugTest& t) {
            t.document_ = t.fullDocument();
            // The request answers 0x00 whatever happened; the counters tell the outcome.
            EXPECT_EQ(t.Read(kEqWrite, t.document_), std::string(1, '\0'));
        },
    .ended = [](UnplugTest&) { return true; },
    .failed =
        [](UnplugTest& t) {
            EXPECT_EQ(t.Amp().TuneWriteCounts(), (amp::tuning::WriteTaskCounts{1, 0, 1}));
            const auto writes =
                t.Device().WithState([](ampsim::DeviceState& st) { return st.Tune.Writes.size(); });
            EXPECT_EQ(writes, 5u) << "the write must stop at the lost chunk";
        },
    .succeeded =
        [](UnplugTest& t) {
            EXPECT_EQ(t.Amp().TuneWriteCounts(), (amp::tuning::WriteTaskCounts{2, 1, 1}));
            EXPECT_EQ(
                t.Device().WithState([](ampsim::DeviceState& st) { return st.Tune.Writes.size(); }),
                22u);
            // The device now holds the whole set: it reads back as the document sent.
            auto codec = eq::New();
            codec.SetTrace(nullptr);
            EXPECT_EQ(
                *codec.EqDecode(
                    t.Device().WithState([](ampsim::DeviceState& st) { return st.Memory; }), 0),
                t.document_);
        },
    .jobThread = nullptr,
};

// A scene read loses the device when it calls the second named preset: that preset and every
// later one give "No EQ Data", the job still counts all six tasks and ends.
const JobCase kSceneRead{
    .name = "SceneRead",
    .pullAt = kPresetCall,
    .nth = 2,
    .start =
        [](UnplugTest& t) {
            EXPECT_EQ(t.Read(kScene, R"({"method":"start","type":"read","body":{}})"),
                      R"({"method":"scene","type":"read","rc":0})");
        },
    .ended =
        [](UnplugTest& t) {
            return sceneQuery(t) == R"({"progress":1000,"donetasks":6,"numtasks":6})";
        },
    .failed =
        [](UnplugTest& t) {
            const auto doc = sceneDocument(t);
            ASSERT_TRUE(doc.contains("preset"));
            ASSERT_EQ(doc["preset"].size(), 6u);
            // Preset 1 was read before the cable went: a parameter document.
            EXPECT_TRUE(jsonpath::Parse(doc["preset"][0].get<std::string>()).Ok());
            for (std::size_t i = 1; i < 6; ++i)
                EXPECT_EQ(doc["preset"][i], "No EQ Data") << "preset " << i + 1;
        },
    .succeeded =
        [](UnplugTest& t) {
            const auto doc = sceneDocument(t);
            ASSERT_TRUE(doc.contains("preset"));
            ASSERT_EQ(doc["preset"].size(), 6u);
            // Presets 1, 2, 3 and 6 have names on a fresh device; 4 and 5 have none.
            for (std::size_t i : {0u, 1u, 2u, 5u})
                EXPECT_TRUE(jsonpath::Parse(doc["preset"][i].get<std::string>()).Ok())
                    << "preset " << i + 1;
            for (std::size_t i : {3u, 4u}) EXPECT_EQ(doc["preset"][i], "No EQ Data");
        },
    .jobThread = "scenejob",
};

// A firmware update of four chunks loses the device at its second chunk: the job fails with the
// chunk's text and keeps its progress; afterwards the image is written exactly.
const JobCase kFirmwareUpdate{
    .name = "FirmwareUpdate",
    .pullAt = kDataWrite,
    .nth = 2,
    .start =
        [](UnplugTest& t) {
            const std::string file = t.writeHex(t.firmware_);
            EXPECT_EQ(
                t.Read(kImage, request("updateStart", "write", "{\"file\":\"" + file + "\"}")),
                R"({"method":"updateStart","type":"writeRsp","rc":0})");
        },
    .ended = [](UnplugTest& t) { return !t.Amp().Updater().Running(); },
    .failed =
        [](UnplugTest& t) {
            EXPECT_EQ(updateStatus(t),
                      R"({"method":"updateStatus","type":"readRsp","rc":1,"body":{"state":0,)"
                      R"("progress":354,"err":"Write Fail address 8004000, len 1000, off 256"}})");
            // A cancel now finds no job and answers at once with the failure text.
            EXPECT_EQ(t.Read(kImage, request("updateCancel", "write", "{}")),
                      R"({"method":"updateCancel","type":"writeRsp","rc":1,"body":{"state":0,)"
                      R"("progress":354,"err":"Write Fail address 8004000, len 1000, off 256"}})");
        },
    .succeeded =
        [](UnplugTest& t) {
            EXPECT_EQ(updateStatus(t),
                      R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":7,)"
                      R"("progress":1000,"err":""}})");
            EXPECT_EQ(t.Device().WithState([](ampsim::DeviceState& st) {
                return st.Admin.FlashBytes(kFlashAddr, 1000);
            }),
                      t.firmware_);
        },
    .jobThread = "fwupdate",
};

// The device goes while a scene read captures the live parameters, before any job exists: the
// start answers rc 1 and leaves the scene state as it was; later a start succeeds.
const JobCase kSceneReadStart{
    .name = "SceneReadStart",
    .pullAt = kTuneRead,
    .nth = 5,
    .start =
        [](UnplugTest& t) {
            t.startReply_ = t.Read(kScene, R"({"method":"start","type":"read","body":{}})");
        },
    .ended =
        [](UnplugTest& t) {
            return t.startReply_ == R"({"method":"scene","type":"read","rc":1})" ||
                   sceneQuery(t) == R"({"progress":1000,"donetasks":6,"numtasks":6})";
        },
    .failed =
        [](UnplugTest& t) {
            EXPECT_EQ(t.startReply_, R"({"method":"scene","type":"read","rc":1})");
            EXPECT_EQ(sceneQuery(t), R"({"progress":0,"donetasks":0,"numtasks":0})");
            EXPECT_EQ(threadsNamed("scenejob"), 0);
        },
    .succeeded =
        [](UnplugTest& t) {
            EXPECT_EQ(t.startReply_, R"({"method":"scene","type":"read","rc":0})");
            EXPECT_EQ(sceneDocument(t)["preset"].size(), 6u);
        },
    .jobThread = "scenejob",
};

// The device goes when the update switches it to its boot loader: the switch is not confirmed.
JobCase updateLostAtBootSwitch() {
    JobCase c = kFirmwareUpdate;
    c.name = "FirmwareUpdateBootSwitch";
    c.pullAt = kModeSwitch;
    c.nth = 1;
    c.failed = [](UnplugTest& t) {
        EXPECT_EQ(updateStatus(t),
                  R"({"method":"updateStatus","type":"readRsp","rc":1,"body":{"state":0,)"
                  R"("progress":100,"err":"Mode Jump Boot Fail"}})");
    };
    return c;
}

INSTANTIATE_TEST_SUITE_P(Jobs, UnplugTest,
                         ::testing::Values(kParameterWrite, kSceneRead, kSceneReadStart,
                                           kFirmwareUpdate, updateLostAtBootSwitch()),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
