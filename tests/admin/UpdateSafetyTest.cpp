// A firmware update that cannot leave the amplifier out of reach: an amplifier left in its boot
// loader opens the link in recovery and takes a new update; while an update runs it owns the
// link; the update file is checked before it is read; the device's result codes keep their
// 64 bits. The service end to end against the simulated amplifier.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "nmp/Records.h"
#include "testsupport/ServiceFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kLinkStatus = 3;
constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kSms = 8;
constexpr std::uint8_t kPreset2 = 10;
constexpr std::uint8_t kScene = 16;
constexpr std::uint8_t kMute = 30;
constexpr std::uint32_t kAddr = ampsim::kFlashBase + 0x4000;
constexpr auto kBound = 60s;
constexpr std::uint16_t kImageGroup = nmp::ImageSessionWriteReq::kGroup;

constexpr const char* kBootLoaderText = "Amp is in its boot loader: update the firmware";
constexpr const char* kUpdateRunningText = "Image Update is running";

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 37 + seed) & 0xFF);
    return v;
}

std::string request(std::string_view method, std::string_view type, std::string_view body) {
    return "{\"method\":\"" + std::string(method) + "\",\"type\":\"" + std::string(type) +
           "\",\"body\":" + std::string(body) + "}";
}

template <class Req>
nmp::Ogi ogi() {
    return nmp::Ogi{Req::kOp, Req::kGroup, Req::kId};
}

class UpdateSafetyTest : public testsupport::ServiceFixture {
public:
    // The attempt table drives the service through these.
    using ServiceFixture::Read;
    using ServiceFixture::ReadBare;
    using ServiceFixture::Write;

    // A setter's answer as "status/error".
    template <class Msg, class Call>
    std::string setter(Call call, const Msg& msg) {
        ovra::AmpStatus st;
        const auto rpc = (Stub().*call)(Ctx().get(), msg, &st);
        return rpc.ok() ? st.status() + "/" + st.error() : "rpc: " + rpc.error_message();
    }

protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        Amp().Updater().SetTiming({.modeSwitchWait = 100ms, .eraseTimeout = 30s});
        fastRestart();
    }
    void Configure(amp::AmpSettings& settings) const override {
        settings.deviceCheckTimeout = 200ms;
        settings.watchdogPeriod = 150ms;
        settings.watchdogRetry = 100ms;
        settings.dltErrorPause = 50ms;
        settings.defaultEqFile = Dir() / "DefaultEQ.hex";
        settings.watchdogChecked = [this](int failed) { watchdogChecked(failed); };
    }
    // The boot loader of this amplifier knows only the image group.
    ampsim::SimOptions SimulatorOptions() const override {
        ampsim::SimOptions o = ServiceFixture::SimulatorOptions();
        o.faults.BootLoaderIgnoresVersion = true;
        return o;
    }
    void fastRestart() {
        Device().WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 20ms; });
    }

    std::string writeHex(const Bytes& data, const std::string& name = "firmware.hex") {
        hexa::Image image;
        EXPECT_TRUE(image.Add(kAddr, data).Ok());
        const fs::path file = Dir() / name;
        std::ofstream(file) << hexa::ToHex(image);
        return file.string();
    }
    std::string start(const std::string& file) {
        return Read(kImage, request("updateStart", "write",
                                    jsonpath::Dump(jsonpath::Json{{"file", file}})));
    }
    std::string status() { return Read(kImage, request("updateStatus", "read", "{}")); }
    int state() {
        auto doc = jsonpath::Parse(status());
        return doc.Ok() ? static_cast<int>(jsonpath::Int(*doc, "body.state")) : -1;
    }
    bool jobEnded() { return !Amp().Updater().Running(); }
    Bytes flash(std::uint32_t len) {
        return Device().WithState(
            [&](ampsim::DeviceState& st) { return st.Admin.FlashBytes(kAddr, len); });
    }
    int deviceMode() {
        return Device().WithState([](ampsim::DeviceState& st) { return st.Admin.CurrentMode(); });
    }
    // How many requests of this kind the device received.
    int received(nmp::Ogi key) {
        int n = 0;
        for (const auto& e : Sim().Events())
            if (e.FromHost && e.Op == key.Op && e.Group == key.Group && e.Id == key.Id) ++n;
        return n;
    }
    // Holds the `n`-th request of this kind in the device until released (the device answers
    // nothing meanwhile), so that the test can start an update while that request is in.
    std::shared_ptr<ampsim::StepHold> holdNth(nmp::Ogi key, int n) {
        auto inner = Device().Find(key);
        EXPECT_TRUE(inner);
        auto hold = std::make_shared<ampsim::StepHold>();
        auto seen = std::make_shared<int>(0);  // touched on the simulator's reader thread only
        Device().Register(key,
                          [inner, hold, seen, n](const nmp::NmpReq& req, ampsim::DeviceState& st,
                                                 const ampsim::Faults& f) {
                              if (++*seen == n) hold->Wait(kBound);
                              return inner(req, st, f);
                          });
        return hold;
    }
    // Runs `f` on the watchdog's task after each of its checks, with the number of failed
    // checks in a row, before the watchdog decides; nothing with an empty `f`. Waits for a
    // call under way, so that what `f` refers to may go once this returns with an empty one.
    void onWatchdogCheck(std::function<void(int)> f) {
        std::lock_guard lk(checkMu_);
        onCheck_ = std::move(f);
    }
    void setIdentityWrong(bool wrong) {
        ampsim::Faults f = Sim().GetFaults();
        f.WrongIdentity = wrong;
        Sim().SetFaults(f);
    }

private:
    void watchdogChecked(int failed) const {
        std::lock_guard lk(checkMu_);
        if (onCheck_) onCheck_(failed);
    }

    mutable std::mutex checkMu_;
    std::function<void(int)> onCheck_;  // guarded by checkMu_
};

// A request that would reach the device, how the GUI sends it, and what its refusal says.
struct Attempt {
    const char* name;
    std::function<std::string(UpdateSafetyTest&)> send;
};

template <class Msg, class Call>
std::function<std::string(UpdateSafetyTest&)> setterCall(Call call, Msg msg) {
    return [call, msg](UpdateSafetyTest& t) { return t.setter(call, msg); };
}

ovra::AmpMixer mixer() {
    ovra::AmpMixer m;
    m.set_channel(1);
    for (int i = 0; i < 16; ++i) m.add_output(0.5f);
    return m;
}
ovra::AmpDelay delay() {
    ovra::AmpDelay d;
    d.set_channel(2);
    d.set_sample(48);
    return d;
}
ovra::AmpBiquad biquad() {
    ovra::AmpBiquad b;
    b.set_channel(0);
    b.set_ibiquad(1);
    b.set_frequency(1000);
    b.set_gain(-3);
    b.set_quality(0.7f);
    b.set_type(ovra::AmpBiquad::LOWPASS2);
    return b;
}

std::vector<Attempt> deviceRequests() {
    return {
        {"SceneRead",
         [](UpdateSafetyTest& t) {
             return t.Read(kScene, R"({"method":"start","type":"read","body":{}})");
         }},
        {"PresetList",
         [](UpdateSafetyTest& t) {
             return t.Read(kPreset2, R"({"method":"presetAll","type":"read","body":{}})");
         }},
        {"DeviceInfo",
         [](UpdateSafetyTest& t) { return t.Read(kSms, request("info", "read", "{}")); }},
        {"Mute", [](UpdateSafetyTest& t) { return t.Read(kMute, R"({"mute":1})"); }},
        {"GainModuleRead",
         [](UpdateSafetyTest& t) {
             return t.ReadBare(
                 R"({"module":"gain","method":"get","type":"read","body":{"channel":1}})");
         }},
        {"ParameterWrite",
         [](UpdateSafetyTest& t) {
             return t.Write(1, R"({"input":[]})") ? std::string("rc 1") : std::string("rc 0");
         }},
        {"MixerSet", setterCall(&ovra::Greeter::Stub::AmpMixerSet, mixer())},
        {"DelaySet", setterCall(&ovra::Greeter::Stub::AmpDelaySet, delay())},
        {"BiquadSet", setterCall(&ovra::Greeter::Stub::AmpBiquadSet, biquad())},
    };
}

// The answer a refused attempt gives: its reply names the reason, or ("rc 1") a SerialWrite,
// whose reply is a status only.
bool refusedWith(const std::string& reply, const std::string& why) {
    return reply == "rc 1" || reply.find(why) != std::string::npos;
}

// The update is cut during its data writes: the cable goes at the second chunk. Plugged in
// again, the amplifier runs its boot loader, which ignores the version request. The link opens
// in recovery, only image requests reach the device, and a new update restores it.
TEST_F(UpdateSafetyTest, AmplifierLeftInItsBootLoaderOpensInRecoveryAndTakesANewUpdate) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(Read(kLinkStatus, ""), R"({"rc":0})");
    auto inner = Device().Find(ogi<nmp::ImageDataWriteReq>());
    ASSERT_TRUE(inner);
    auto seen = std::make_shared<int>(0);  // touched on the simulator's reader thread only
    ampsim::Simulator* sim = &Sim();
    Device().Register(ogi<nmp::ImageDataWriteReq>(),
                      [inner, seen, sim](const nmp::NmpReq& req, ampsim::DeviceState& st,
                                         const ampsim::Faults& f) {
                          if (++*seen == 2) sim->Unplug();
                          return inner(req, st, f);
                      });
    const Bytes firmware = pattern(1000, 3);
    ASSERT_EQ(start(writeHex(firmware)), R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the cut update to end"));
    EXPECT_EQ(state(), 0);
    ASSERT_TRUE(Eventually([&] { return !Amp().IsOpen(); }, kBound, "the link to close"));

    // The same amplifier back on the line, in its boot loader with half an image.
    ASSERT_TRUE(Replug());
    fastRestart();
    Device().WithState([](ampsim::DeviceState& st) { st.StartInBootLoader(); });
    ASSERT_TRUE(Open()) << "an amplifier in its boot loader must open for recovery";
    EXPECT_EQ(Read(kLinkStatus, ""), R"({"rc":0,"recovery":true})");
    EXPECT_NE(Console().find("Amp is in its boot loader"), std::string::npos);

    // Nothing but the image group reaches the boot loader; each refusal says why.
    for (const Attempt& a : deviceRequests()) {
        if (std::string(a.name) == "SceneRead") continue;  // a job of its own: see below
        const std::string reply = a.send(*this);
        EXPECT_TRUE(refusedWith(reply, kBootLoaderText)) << a.name << ": " << reply;
    }
    EXPECT_EQ(Read(kScene, R"({"method":"start","type":"read","body":{}})"),
              std::string(R"({"method":"start","type":"readRsp","rc":1,"body":{"err":")") +
                  kBootLoaderText + "\"}}");
    EXPECT_EQ(Read(kImage, request("session", "read", "{}")),
              R"({"method":"session","type":"readRsp","rc":0,"body":{"session":2}})");

    // The watchdog keeps the link: it checks the boot loader by its session read.
    const int checks = received(ogi<nmp::ImageSessionReadReq>());
    ASSERT_TRUE(Eventually([&] { return received(ogi<nmp::ImageSessionReadReq>()) >= checks + 3; },
                           kBound, "three watchdog checks"));
    EXPECT_TRUE(Amp().IsOpen());

    // The new update skips the jump to the boot loader and writes the whole image.
    const int switches = received(ogi<nmp::ImageSessionWriteReq>());
    ASSERT_EQ(start(writeHex(firmware)), R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the new update to end"));
    EXPECT_EQ(status(), R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":7,)"
                        R"("progress":1000,"err":""}})");
    EXPECT_EQ(flash(1000), firmware);
    EXPECT_EQ(received(ogi<nmp::ImageSessionWriteReq>()), switches + 1) << "only the jump back";
    EXPECT_EQ(deviceMode(), ampsim::kModeApplication);

    // Back in its application: the link is an ordinary one again.
    EXPECT_EQ(Read(kLinkStatus, ""), R"({"rc":0})");
    EXPECT_EQ(
        Read(kSms, request("info", "read", "{}")),
        R"({"method":"Info","type":"readRsp","rc":0,"body":{"name":"LV-16K","sw_ver":"1.4.2","sw_crc":1592594996,"hw_ver":"B2"}})");
}

// While an update runs it owns the link: every other request that would reach the device is
// answered "Image Update is running" and nothing but the job's image requests reaches the
// amplifier between its jump to the boot loader and its return to the application.
TEST_F(UpdateSafetyTest, UpdateOwnsTheLinkWhileItRuns) {
    ASSERT_TRUE(Open());
    auto hold = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = hold; });
    Sim().ClearEvents();
    const Bytes firmware = pattern(700, 8);
    ASSERT_EQ(start(writeHex(firmware)), R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return hold->Arrived(); }, kBound, "the erase"));

    for (const Attempt& a : deviceRequests()) {
        const std::string reply = a.send(*this);
        EXPECT_TRUE(refusedWith(reply, kUpdateRunningText)) << a.name << ": " << reply;
    }
    // The GUI's own image requests would interleave with the job's: refused as well.
    EXPECT_EQ(Read(kImage, request("session", "read", "{}")),
              std::string(R"({"method":"session","type":"readRsp","rc":1,"body":{"err":")") +
                  kUpdateRunningText + "\"}}");
    // Status still answers; a second start says why it is refused.
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(start(writeHex(pattern(10, 1), "second.hex")),
              std::string(R"({"method":"updateStart","type":"writeRsp","rc":1,"body":{"err":")") +
                  kUpdateRunningText + "\"}}");
    hold->Release();
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(state(), 7);
    EXPECT_EQ(flash(700), firmware);

    // From the device's record: between the jump to the boot loader and the return to the
    // application only image requests arrived.
    const auto events = Sim().Events();
    std::vector<std::size_t> switches;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.FromHost && e.Op == nmp::ImageSessionWriteReq::kOp && e.Group == kImageGroup &&
            e.Id == nmp::ImageSessionWriteReq::kId)
            switches.push_back(i);
    }
    ASSERT_EQ(switches.size(), 2u);
    for (std::size_t i = switches.front(); i <= switches.back() + 2 && i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.FromHost) {
            EXPECT_EQ(e.Group, kImageGroup)
                << "request " << i << " op " << int(e.Op) << " id " << int(e.Id);
        }
    }
    // Afterwards the link serves everything again.
    EXPECT_EQ(setter(&ovra::Greeter::Stub::AmpMixerSet, mixer()), "okay/");
}

// A close asked for while an update runs is refused with the reason, and the update goes on to
// its end: closing the link under it would leave the amplifier in its boot loader with half an
// image.
TEST_F(UpdateSafetyTest, CloseDuringAnUpdateIsRefusedAndTheUpdateGoesOn) {
    ASSERT_TRUE(Open());
    auto erase = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = erase; });
    const Bytes firmware = pattern(900, 4);
    ASSERT_EQ(start(writeHex(firmware)), R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return erase->Arrived(); }, kBound, "the erase"));

    ovra::SerialStatus st;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(Stub().SerialClose(Ctx().get(), google::protobuf::Empty(), &st).ok());
    std::cout << "[figures] SerialClose during the update answered in "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                     .count()
              << " ms\n";
    EXPECT_FALSE(st.status());
    EXPECT_EQ(st.error(), kUpdateRunningText);
    EXPECT_TRUE(Amp().IsOpen());

    erase->Release();
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(status(), R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":7,)"
                        R"("progress":1000,"err":""}})");
    EXPECT_EQ(flash(900), firmware);
    // Once the update has ended, the link closes on request.
    EXPECT_TRUE(Close());
    EXPECT_FALSE(Amp().IsOpen());
}

// The watchdog has counted its third failed check in a row, and not yet decided, when an update
// takes the link: the update keeps the link and ends well, and the watchdog goes on watching.
TEST_F(UpdateSafetyTest, WatchdogLeavesTheLinkToAnUpdateThatBeganDuringItsLastCheck) {
    ASSERT_TRUE(Open());
    auto erase = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = erase; });
    const Bytes firmware = pattern(800, 5);
    const std::string file = writeHex(firmware);
    std::promise<std::string> started;
    onWatchdogCheck([&, once = false](int failed) mutable {
        if (failed < 3 || once) return;
        once = true;
        // The update begins here and is at its erase before the watchdog goes on.
        std::string reply = start(file);
        if (!Eventually([&] { return erase->Arrived(); }, kBound, "the erase"))
            reply += " (no erase)";
        started.set_value(reply);
    });
    // The amplifier stops proving its identity: the checks fail, its image requests still work.
    setIdentityWrong(true);
    auto reply = started.get_future();
    ASSERT_EQ(reply.wait_for(kBound), std::future_status::ready) << "three failed checks";
    EXPECT_EQ(reply.get(), R"({"method":"updateStart","type":"writeRsp","rc":0})");

    setIdentityWrong(false);
    erase->Release();
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(status(), R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":7,)"
                        R"("progress":1000,"err":""}})");
    EXPECT_EQ(flash(800), firmware);
    EXPECT_TRUE(Amp().IsOpen());
    // The watchdog still watches the link it left to the update.
    std::atomic<int> passed{0};
    onWatchdogCheck([&](int failed) { passed += failed == 0 ? 1 : 0; });
    EXPECT_TRUE(Eventually([&] { return passed > 0; }, kBound, "a passed check"));
    onWatchdogCheck(nullptr);
    EXPECT_TRUE(Amp().IsOpen());
}

// A scene read under way when an update takes the link stops at its next step and says why; it
// never reports a complete scene made of refusals.
TEST_F(UpdateSafetyTest, SceneReadUnderWayWhenAnUpdateStartsStopsWithTheReason) {
    ASSERT_TRUE(Open());
    // The job's first preset call waits in the device until the update has taken the link.
    auto call = holdNth(ogi<nmp::TuneModeWriteReq>(), 1);
    ASSERT_EQ(Read(kScene, R"({"method":"start","type":"read","body":{}})"),
              R"({"method":"scene","type":"read","rc":0})");
    ASSERT_TRUE(Eventually([&] { return call->Arrived(); }, kBound, "the first preset call"));
    ASSERT_EQ(start(writeHex(pattern(500, 6))),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    call->Release();

    const std::string kQuery = R"({"method":"query","type":"read","body":{}})";
    std::string query;
    ASSERT_TRUE(Eventually(
        [&] {
            query = Read(kScene, kQuery);
            const std::string_view q = query;
            return jsonpath::Exists(q, "err") ||
                   jsonpath::Int(q, "donetasks") == jsonpath::Int(q, "numtasks");
        },
        kBound, "the scene read to end"));
    const std::string_view q = query;
    EXPECT_EQ(jsonpath::String(q, "err"), kUpdateRunningText) << query;
    EXPECT_LT(jsonpath::Int(q, "donetasks"), 6) << query;
    EXPECT_LT(jsonpath::Int(q, "progress"), 1000) << query;
    const std::string scene = Read(kScene, R"({"method":"dataget","type":"read","body":{}})");
    EXPECT_EQ(scene.find("No EQ Data"), std::string::npos) << scene;

    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(state(), 7);
}

// A parameter-set read under way when an update takes the link stops at its next 200-byte read
// and fails: none of its reads reaches the amplifier while the update works on it.
TEST_F(UpdateSafetyTest, ParameterSetReadUnderWayWhenAnUpdateStartsStopsAtItsNextRead) {
    ASSERT_TRUE(Open());
    auto third = holdNth(ogi<nmp::TuneReadReq>(), 3);
    Sim().ClearEvents();
    auto parameters = std::async(std::launch::async, [this] { return Read(1, ""); });
    ASSERT_TRUE(Eventually([&] { return third->Arrived(); }, kBound, "the third read"));
    ASSERT_EQ(start(writeHex(pattern(500, 7))),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    third->Release();
    EXPECT_EQ(parameters.get(), "") << "a parameter set read across an update must fail";
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(state(), 7);

    // From the device's record: no parameter read after the update's first request.
    const auto events = Sim().Events();
    const auto firstImage = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.FromHost && e.Group == kImageGroup;
    });
    ASSERT_NE(firstImage, events.end());
    const auto read = ogi<nmp::TuneReadReq>();
    EXPECT_EQ(std::count_if(firstImage, events.end(),
                            [&](const auto& e) {
                                return e.FromHost && e.Op == read.Op && e.Group == read.Group &&
                                       e.Id == read.Id;
                            }),
              0);
}

// The update file: what is not a regular file, or is too large, or is not Intel HEX, is refused
// with rc 1 and the reason; nothing starts.
struct FileCase {
    const char* name;
    std::function<std::string(const fs::path& dir)> make;  // the path to name
    const char* reason;                                    // a part of the refusal's text
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UpdateFileRefusals : public UpdateSafetyTest,
                           public ::testing::WithParamInterface<FileCase> {};

TEST_P(UpdateFileRefusals, RefusedWithTheReason) {
    const FileCase& c = GetParam();
    const std::string path = c.make(Dir());
    const std::string reply = start(path);
    auto doc = jsonpath::Parse(reply);
    ASSERT_TRUE(doc.Ok()) << "the call must answer with a reply: " << reply;
    EXPECT_EQ(jsonpath::Int(*doc, "rc"), 1) << reply;
    EXPECT_NE(jsonpath::String(*doc, "body.err").find(c.reason), std::string::npos) << reply;
    EXPECT_EQ(status(), R"({"method":"updateStatus","type":"readRsp","rc":0,"body":{"state":0,)"
                        R"("progress":0,"err":""}})");
    EXPECT_EQ(received(ogi<nmp::ImageSessionWriteReq>()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UpdateFileRefusals,
    ::testing::Values(
        FileCase{"WorkingFolder", [](const fs::path&) { return std::string("."); }, "not a file"},
        FileCase{"Folder", [](const fs::path& d) { return d.string(); }, "not a file"},
        FileCase{"Pipe",
                 [](const fs::path& d) {
                     const fs::path p = d / "pipe.hex";
                     EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                     return p.string();
                 },
                 "not a file"},
        FileCase{"EndlessDevice", [](const fs::path&) { return std::string("/dev/zero"); },
                 "not a file"},
        FileCase{"TooLarge",
                 [](const fs::path& d) {
                     const fs::path p = d / "huge.hex";
                     std::ofstream(p) << ":00000001FF\n";
                     fs::resize_file(p, 17u << 20);  // sparse: takes no disk space
                     return p.string();
                 },
                 "too large"},
        FileCase{"NotIntelHex",
                 [](const fs::path& d) {
                     const fs::path p = d / "notes.hex";
                     std::ofstream(p) << "release notes\n:00000001FF\n";
                     return p.string();
                 },
                 "Intel HEX line 1: record does not start with ':'"},
        FileCase{"BadChecksumOnLineTwo",
                 [](const fs::path& d) {
                     const fs::path p = d / "bad.hex";
                     std::ofstream(p) << ":020000040800F2\n:0400000001020304F0\n:00000001FF\n";
                     return p.string();
                 },
                 "Intel HEX line 2: checksum mismatch"},
        FileCase{"Missing", [](const fs::path& d) { return (d / "no-such.hex").string(); },
                 "no such file"}),
    [](const auto& p) { return std::string(p.param.name); });

// A refusal by the device is any non-zero rc, also one whose low 32 bits are zero.
struct WideRcCase {
    const char* name;
    nmp::Ogi refused;  // the request the device refuses with rc 2^32
    const char* err;
    int progress;
};

void PrintTo(const WideRcCase& c, std::ostream* os) { *os << c.name; }

class WideRefusals : public UpdateSafetyTest, public ::testing::WithParamInterface<WideRcCase> {};

TEST_P(WideRefusals, FailTheUpdate) {
    const WideRcCase& c = GetParam();
    auto inner = Device().Find(c.refused);
    ASSERT_TRUE(inner);
    Device().Register(c.refused,
                      [inner](const nmp::NmpReq& req, ampsim::DeviceState& st,
                              const ampsim::Faults& f) -> nmp::NmpRspPtr {
                          auto rsp = inner(req, st, f);
                          struct Rc final : nmp::FieldVisitor {
                              void Field(std::string_view, std::uint32_t&) override {}
                              void Field(std::string_view, std::int32_t&) override {}
                              void Field(std::string_view key, std::int64_t& v) override {
                                  if (key == "rc") v = std::int64_t{1} << 32;
                              }
                              void Field(std::string_view, std::string&) override {}
                              void Field(std::string_view, nmp::ByteField&) override {}
                          } rc;
                          if (rsp) rsp->VisitFields(rc);
                          return rsp;
                      });
    ASSERT_EQ(start(writeHex(pattern(600, 2))),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return jobEnded(); }, kBound, "the update to end"));
    EXPECT_EQ(status(), std::string(R"({"method":"updateStatus","type":"readRsp","rc":1,)") +
                            R"("body":{"state":0,"progress":)" + std::to_string(c.progress) +
                            R"(,"err":")" + c.err + "\"}}");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WideRefusals,
    ::testing::Values(WideRcCase{"ModeSwitch", ogi<nmp::ImageSessionWriteReq>(),
                                 "Mode Jump Boot Fail", 100},
                      WideRcCase{"Erase", ogi<nmp::ImageEraseWriteReq>(), "Erase Fail", 100},
                      WideRcCase{"DataWrite", ogi<nmp::ImageDataWriteReq>(),
                                 "Write Fail address 8004000, len 600, off 0", 150}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
