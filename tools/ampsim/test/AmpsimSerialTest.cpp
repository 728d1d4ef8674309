// The real serial transport and command layer against the simulated amplifier, on a
// pseudo-terminal and on a line in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ampsim/Device.h"
#include "ampsim/Simulator.h"
#include "common/ConsoleCapture.h"
#include "nmserial/DeviceIdentity.h"
#include "nmserial/SerialSesn.h"
#include "nmserial/SerialXport.h"
#include "nmxutil/Console.h"
#include "platform/PortList.h"
#include "xact/Cmds.h"

namespace ampsim {
namespace {

using namespace std::chrono_literals;

// The two lines the simulator sits on.
enum class Line { Pty, Memory };

// Supplies the last part of each test name, so the two runs of a test end in /pty and /memory.
// gtest accepts only letters, digits and underscores here, and the names must differ within a
// suite.
std::string lineName(const ::testing::TestParamInfo<Line>& info) {
    return info.param == Line::Pty ? "pty" : "memory";
}

// Holds the whole chain for one test: simulated device, line, transport and session. There is no
// SetUp, because each test picks its own options and line and has to call StartAll before it
// touches sesn_.
class AmpsimSerialTest : public ::testing::Test {
protected:
    // Builds the chain from the device upwards: the simulator must run first, since the
    // transport's path comes from it, and a session can only be built on a started transport. It
    // returns void because the ASSERT macros need that.
    void StartAll(SimOptions opts = {}, Line line = Line::Pty) {
        opts.LinePause = 1ms;  // the device's own pauses; the host keeps its 20 ms
        auto device = std::make_unique<Device>();
        // Taken before the move below empties the unique_ptr. The pointer owns nothing and is good
        // only as long as the simulator keeps the device.
        device_ = device.get();
        nmserial::PortOpener opener = platform::OpenSerialPort;
        if (line == Line::Memory) {
            sim_ = Simulator::StartInMemory(opts, std::move(device), "SIM1");
            // The transport opens this line through the same kind of callback as a real port. It
            // calls OpenHostEnd on every invocation instead of handing out one end captured here,
            // and checks that the configured path arrived unchanged.
            opener = [memory = sim_->MemoryLine()](const std::string& name, int) {
                EXPECT_EQ(name, "SIM1");
                return memory->OpenHostEnd();
            };
        } else {
            auto sim = Simulator::Start(opts, std::move(device));
            ASSERT_TRUE(sim.Ok()) << sim.Err().Text();
            sim_ = std::move(sim).Value();
        }

        nmserial::XportCfg cfg;
        cfg.DevPath = sim_->SlavePath();
        cfg.DltTimeout = 2s;
        sx_ = std::make_shared<nmserial::SerialXport>(
            cfg, std::make_shared<platform::FixedPortLister>(platform::PortListing{}),
            std::move(opener));
        ASSERT_TRUE(sx_->Start().Ok());
        auto s = sx_->BuildSesn(sesn::SesnCfg{});
        ASSERT_TRUE(s.Ok());
        sesn_ = *s;
        ASSERT_TRUE(sesn_->Open().Ok());
    }

    // Takes the chain down in the reverse order of StartAll. gtest also runs this after a failed
    // ASSERT, when later members may still be null, hence the checks. Close and Stop results are
    // dropped because the test has already given its verdict.
    void TearDown() override {
        if (sesn_ && sesn_->IsOpen()) (void)sesn_->Close();
        if (sx_) (void)sx_->Stop();
        if (sim_) sim_->Stop();
    }

    // Keeps only what the host sent, in the order of the simulator's event list, so its size is
    // the number of sendings, resends included.
    std::vector<LineEvent> requests() const {
        std::vector<LineEvent> out;
        for (const auto& e : sim_->Events())
            if (e.FromHost) out.push_back(e);
        return out;
    }

    // Declared first, so it is constructed before the other members and destroyed after them;
    // output from their destructors is still captured.
    common::ConsoleCapture console_;  // keeps the trace lines out of the test output
    Device* device_ = nullptr;
    std::unique_ptr<Simulator> sim_;
    std::shared_ptr<nmserial::SerialXport> sx_;
    sesn::SesnPtr sesn_;
};

// One row of the fault table: the switches given to the device and what the host must then
// observe. Failing rows leave version empty, and the test doesn't look at it.
struct FaultCase {
    const char* name;
    Faults faults;
    bool succeeds;
    std::string_view version;  // when it succeeds
    std::size_t sendings;      // requests the device saw, all with one sequence number
};

// Lets a table row set single switches on otherwise default faults. The parameter is a plain
// function pointer, so the lambdas passed in must not capture anything.
Faults make(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

// A sendings value of 2 means the first request plus one resend. With CorruptCrc = 1 the first
// answer is spoilt and the resend gets a good one, so the command succeeds after 2; with -1 the
// second answer is bad too and the command times out, also after 2.
const FaultCase kFaultCases[] = {
    {"healthy", {}, true, nmserial::kDeviceIdentity, 1},
    {"wrong_identity", make([](Faults& f) { f.WrongIdentity = true; }), true, kWrongIdentity, 1},
    {"answers_second_sending", make([](Faults& f) { f.AnswerSecondSending = true; }), true,
     nmserial::kDeviceIdentity, 2},
    {"silent", make([](Faults& f) { f.Silent = true; }), false, {}, 2},
    {"unplugged", make([](Faults& f) { f.StopAfter = 0; }), false, {}, 2},
    {"noise_and_one_bad_crc", make([](Faults& f) {
         f.Noise = true;
         f.CorruptCrc = 1;
     }),
     true, nmserial::kDeviceIdentity, 2},
    {"every_crc_bad", make([](Faults& f) { f.CorruptCrc = -1; }), false, {}, 2},
};

// Pairs every fault row with both lines: 7 rows times 2 lines make 14 tests.
class VersionReadFaults : public AmpsimSerialTest,
                          public ::testing::WithParamInterface<std::tuple<FaultCase, Line>> {};

TEST_P(VersionReadFaults, OutcomeAndSendingsFollowTheDevice) {
    const auto& c = std::get<0>(GetParam());
    SimOptions opts;
    opts.faults = c.faults;
    StartAll(opts, std::get<1>(GetParam()));

    xact::VersionReadCmd cmd;
    auto r = cmd.Run(*sesn_);
    if (c.succeeds) {
        ASSERT_TRUE(r.Ok()) << r.Err().Text();
        EXPECT_EQ(r->Rsp->Version, c.version);
        EXPECT_EQ(r->Status(), 0);
    } else {
        ASSERT_FALSE(r.Ok());
        // All failing rows must end in the same time-out: a bad checksum or a dead device looks to
        // the caller just like silence.
        EXPECT_TRUE(r.Err().IsTimeout());
        EXPECT_EQ(r.Err().Text(), "NMP Timeout");
    }
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), c.sendings);
    for (const auto& e : reqs) {
        EXPECT_EQ(e.Seq, reqs[0].Seq) << "a resend must keep its sequence number";
        EXPECT_EQ(e.Group, 1);
        EXPECT_EQ(e.Id, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, VersionReadFaults,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases),
                                            ::testing::Values(Line::Pty, Line::Memory)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    (std::get<1>(p.param) == Line::Pty ? "pty" : "memory");
                         });

// The cases where the line itself matters, on both lines.
class AmpsimOnEitherLine : public AmpsimSerialTest, public ::testing::WithParamInterface<Line> {
protected:
    // Hides the base version, so tests of this suite cannot start on the default line by mistake
    // and ignore their parameter.
    void StartAll(SimOptions opts = {}) { AmpsimSerialTest::StartAll(opts, GetParam()); }
};

TEST_F(AmpsimSerialTest, DeviceInformationComesFromTheDeviceState) {
    StartAll();
    xact::SmsInfoReadCmd cmd;
    auto r = cmd.Run(*sesn_);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    // A default-constructed state is the reference, which works because the device under test also
    // starts from its defaults.
    DeviceState want;
    EXPECT_EQ(r->Rsp->Name, want.Name);
    EXPECT_EQ(r->Rsp->SwVersion, want.SwVersion);
    EXPECT_EQ(r->Rsp->SwCrc, want.SwCrc);
    EXPECT_EQ(r->Rsp->HwVersion, want.HwVersion);
}

TEST_F(AmpsimSerialTest, PresetCallReadsTheWholeMemoryIn200ByteSteps) {
    StartAll();
    xact::TuneCallPresetCmd cmd;
    auto r = cmd.Run(*sesn_);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->Status(), 0);
    // The lambda returns the memory by value, so the comparison uses a copy and not a reference
    // into the device.
    const auto memory = device_->WithState([](DeviceState& st) { return st.Memory; });
    EXPECT_EQ(r->GetData(), memory);
    // Rounds up: 4328 bytes give (4328 + 199) / 200 = 22 answers, 21 full ones and a last one of
    // 128. The remainder check below relies on the size not being a multiple of 200.
    ASSERT_EQ(r->Rsps.size(), (kParamMemorySize + 199) / 200);
    for (std::size_t i = 0; i + 1 < r->Rsps.size(); ++i) EXPECT_EQ(r->Rsps[i]->Len, 200u) << i;
    EXPECT_EQ(r->Rsps.back()->Len, kParamMemorySize % 200);
    EXPECT_EQ(r->Rsps.back()->Max, kParamMemorySize);
}

TEST_F(AmpsimSerialTest, TuneWriteIsReadBackAndOutOfRangeIsRefused) {
    StartAll();
    std::vector<std::uint8_t> data(300);
    // Descending bytes make a shifted read visible. The cast wraps, so data[255] is 0 and
    // data[256] is 255 again.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(255 - i);

    xact::TuneWriteCmd write;
    write.Req.Address = 1000;
    write.Req.Len = 300;
    write.Req.Data = data;
    auto w = write.Run(*sesn_);
    ASSERT_TRUE(w.Ok()) << w.Err().Text();
    EXPECT_EQ(w->Status(), 0);

    xact::TuneReadCmd read;
    read.Req.Address = 1100;
    read.Req.Len = 200;
    auto r = read.Run(*sesn_);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    ASSERT_TRUE(r->Rsp->Data.has_value());
    // The read starts 100 bytes into the written block (1100 - 1000), so it must return elements
    // 100 to 299, the first being 155.
    EXPECT_EQ(*r->Rsp->Data, std::vector<std::uint8_t>(data.begin() + 100, data.end()));

    xact::TuneWriteCmd beyond;
    beyond.Req.Address = kParamMemorySize - 2;
    beyond.Req.Len = 4;
    beyond.Req.Data = std::vector<std::uint8_t>{1, 2, 3, 4};
    auto b = beyond.Run(*sesn_);
    // A refusal is still an answer: Run succeeds and the device's code is in the status. The write
    // would end two bytes past the memory.
    ASSERT_TRUE(b.Ok()) << b.Err().Text();
    EXPECT_EQ(b->Status(), kRcOutOfRange);
}

TEST_P(AmpsimOnEitherLine, ConcurrentCommandsNeverInterleaveOnTheLine) {
    SimOptions opts;
    opts.ReplyDelay = 5ms;  // a slow device widens the window for an overlapping request
    StartAll(opts);
    constexpr int kPerThread = 8;
    // Both threads count here and the check waits until they are joined.
    std::atomic<int> failures{0};
    auto worker = [&](bool tune) {
        for (int i = 0; i < kPerThread; ++i) {
            if (tune) {
                xact::TuneReadCmd cmd;
                cmd.Req.Address = static_cast<std::uint32_t>(i * 200);
                cmd.Req.Len = 200;  // three lines per answer
                if (!cmd.Run(*sesn_).Ok()) ++failures;
            } else {
                xact::VersionReadCmd cmd;
                if (!cmd.Run(*sesn_).Ok()) ++failures;
            }
        }
    };
    std::thread a(worker, false), b(worker, true);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sim_->FrameErrors(), 0) << "lines of two frames were mixed";
    const auto events = sim_->Events();
    // Two threads with 8 commands each, and a request and an answer per command, make 32 events. A
    // resend would add to the count and fail here.
    ASSERT_EQ(events.size(), 4u * kPerThread);
    // Strict alternation is the proof: even events are requests, and each odd one answers the
    // event just before it, with the same sequence number.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].FromHost, i % 2 == 0)
            << "event " << i << ": a request was written before the previous one was answered";
        if (i % 2 == 1) {
            EXPECT_EQ(events[i].Seq, events[i - 1].Seq) << i;
        }
    }
}

TEST_P(AmpsimOnEitherLine, LogFramesReachTheLogSessionAndNeverARequest) {
    SimOptions opts;
    opts.LogRate = 100;  // interleaves with the requests; an instrumented receiver keeps up
    StartAll(opts);
    auto dlt = sx_->DltServerSensn(nullptr);
    ASSERT_TRUE(dlt.Ok()) << dlt.Err().Text();

    // Must be declared before the thread. If an ASSERT below leaves the test early, the jthread
    // joins in its destructor while this vector still exists. The main thread reads it only after
    // the join.
    std::vector<std::string> payloads;
    std::jthread reader([&] {
        while (payloads.size() < 20) {
            auto p = (*dlt)->RxDlt();
            if (!p) break;
            payloads.emplace_back(p->begin(), p->end());
        }
    });
    for (int i = 0; i < 20; ++i) {
        xact::VersionReadCmd cmd;
        // Routing is what counts here; a generous wait keeps a slow (instrumented) run honest.
        cmd.SetTxOptions(sesn::TxOptions{std::chrono::seconds(5), 2});
        auto r = cmd.Run(*sesn_);
        ASSERT_TRUE(r.Ok()) << i << ": " << r.Err().Text();
    }
    reader.join();
    ASSERT_EQ(payloads.size(), 20u);
    for (const auto& p : payloads) {
        EXPECT_EQ(p.rfind("log line ", 0), 0u) << p;
        // One whole line each: a follower that prints the stream shows one line per payload.
        EXPECT_TRUE(p.ends_with("\r\n")) << p;
        EXPECT_EQ(p.find('\n'), p.size() - 1) << p;
    }
    // The request session's dispatcher prints every message it gets: none of group 67.
    const std::string text = console_.Text();
    // Shows that dispatcher output was captured at all; without it the negative check below would
    // also pass on empty text.
    EXPECT_NE(text.find("nmp dispatch: [1 0"), std::string::npos);
    EXPECT_EQ(text.find("nmp dispatch: [2 0"), std::string::npos);
    EXPECT_TRUE((*dlt)->Close().Ok());
}

TEST_P(AmpsimOnEitherLine, TransportRestartsOnTheSamePort) {
    StartAll();
    // The same session object is used in every round without being reopened, so rounds 1 and 2
    // show that it survives a transport restart. The last restart leaves the transport running for
    // TearDown.
    for (int round = 0; round < 3; ++round) {
        xact::VersionReadCmd cmd;
        auto r = cmd.Run(*sesn_);
        ASSERT_TRUE(r.Ok()) << round << ": " << r.Err().Text();
        ASSERT_TRUE(sx_->Stop().Ok());
        EXPECT_FALSE(sx_->IsStart());
        ASSERT_TRUE(sx_->Start().Ok()) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, AmpsimOnEitherLine, ::testing::Values(Line::Pty, Line::Memory),
                         lineName);

}  // namespace
}  // namespace ampsim
