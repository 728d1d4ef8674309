// Tuning requests over real gRPC against the simulated amplifier on a pseudo-terminal:
// chunked transfers as the device records them, module requests, preset call and tune mode,
// clip status and log level, and lossless round trips of the whole parameter set.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "amp/link/DeviceLink.h"
#include "amp/tuning/ModuleRequests.h"
#include "amp/tuning/TuneTransfer.h"
#include "ampsim/Device.h"
#include "crc/Crc16.h"
#include "eq/EqService.h"
#include "hexa/Hexa.h"
#include "testsupport/ServiceFixture.h"

namespace {
namespace fs = std::filesystem;
using ampsim::TuneWriteRecord;
using Bytes = std::vector<std::uint8_t>;

// The whole service against the simulated amplifier, the link open, the device's records
// cleared; the preset call's file goes to the test's own folder.
class TuningTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Open());
        clearRecords();
    }

    void TearDown() override {
        // The layout is process-wide: leave the 16-output layout for the next test.
        eq::DSP_OUTPUTCHANNEL_NUM_CFG = 16;
        eq::DSP_INPUTCHANNEL_NUM_CFG = 22;
        ServiceFixture::TearDown();
    }

    void Configure(amp::AmpSettings& settings) const override {
        settings.defaultEqFile = DefaultEqFile();
    }

    fs::path DefaultEqFile() const { return Dir() / "DefaultEQ.hex"; }

    template <class Fn>
    auto State(Fn&& fn) {
        return Device().WithState(std::forward<Fn>(fn));
    }
    Bytes memory() {
        return State([](ampsim::DeviceState& st) { return st.Memory; });
    }
    void setMemory(Bytes m) {
        State([&](ampsim::DeviceState& st) { st.Memory = std::move(m); });
    }
    std::vector<TuneWriteRecord> writes() {
        return State([](ampsim::DeviceState& st) { return st.Tune.Writes; });
    }
    void clearRecords() {
        State([](ampsim::DeviceState& st) {
            st.Tune.Writes.clear();
            st.Tune.Modes.clear();
        });
    }
};

// ---- documents ---------------------------------------------------------------------------

std::string gainElement(int channel, double gain = 0, int mute = 0, int invert = 0) {
    return "{\"channel\":" + std::to_string(channel) +
           ",\"param\":{\"gain\":" + std::to_string(gain) + ",\"mute\":" + std::to_string(mute) +
           ",\"invert\":" + std::to_string(invert) + ",\"spkPos\":0,\"spkType\":0}}";
}

std::string elements(int from, int to, const std::function<std::string(int)>& one) {
    std::string out;
    for (int c = from; c < to; ++c) out += (out.empty() ? "" : ",") + one(c);
    return out;
}

std::string row(int cells, int level) {
    std::string out = "[";
    for (int i = 0; i < cells; ++i) out += (i ? "," : "") + std::to_string(level);
    return out + "]";
}

// All 16 output gains: one 64-byte run at 3840.
std::string doc64() {
    return "{\"Gain\":[" + elements(0, 16, [](int c) { return gainElement(c); }) + "]}";
}

// Delays, limiters, gains and main gain (164 bytes from 3744) and the mixer's first row and
// 14 cells of its second: one 200-byte run at 3744.
std::string doc200() {
    auto delay = [](int c) {
        return "{\"channel\":" + std::to_string(c) +
               ",\"param\":{\"sample\":" + std::to_string(c * 3) + "}}";
    };
    auto limit = [](int c) {
        return "{\"channel\":" + std::to_string(c) +
               ",\"param\":{\"gain\":-1,\"threshold\":-2,\"attack\":3,\"release\":40}}";
    };
    return "{\"Gain\":[" + elements(0, 16, [](int c) { return gainElement(c, -1.5); }) + "," +
           gainElement(256, -3) + "],\"Mixer\":[{\"param\":{\"mixer\":{\"0\":" + row(22, 1) +
           ",\"1\":" + row(14, 2) + "}}}],\"Delay\":[" + elements(0, 16, delay) + "],\"Limit\":[" +
           elements(0, 16, limit) + "]}";
}

// The whole mixer, source, loudness and 11 phase records: one 400-byte run at 3908.
std::string doc400() {
    std::string mixer;
    for (int r = 0; r < 16; ++r)
        mixer += (r ? "," : "") + ("\"" + std::to_string(r) + "\":") + row(22, r - 8);
    auto phase = [](int c) {
        return "{\"channel\":" + std::to_string(c) +
               ",\"param\":{\"phase\":" + std::to_string(c * 10) + ",\"frequency\":1000}}";
    };
    return "{\"Mixer\":[{\"param\":{\"mixer\":{" + mixer +
           "}}}],\"Source\":[{\"channel\":0,\"param\":{\"main\":1,\"mixer\":2,\"gain\":3}}],"
           "\"Loudness\":[{\"channel\":0,\"param\":{\"loudness\":-4}}],\"Phase\":[" +
           elements(0, 11, phase) + "]}";
}

// The whole parameter set as the service decodes the simulated device's memory.
std::string docFull(const Bytes& memory) {
    auto codec = eq::New();
    codec.SetTrace(nullptr);
    return *codec.EqDecode(memory, 0);
}

std::vector<TuneWriteRecord> chunksOf(std::uint32_t address, std::uint32_t length) {
    std::vector<TuneWriteRecord> out;
    for (std::uint32_t e = 0; e < length; e += 200) {
        const std::uint32_t f = std::min<std::uint32_t>(200, length - e);
        const std::int32_t op = length <= 200 ? 1 : (e + f < length ? 0 : 2);
        out.push_back({address + e, f, op, 0});
    }
    return out;
}

// ---- chunking ----------------------------------------------------------------------------

struct RunCase {
    const char* name;
    std::function<std::string(const Bytes&)> document;
    std::uint32_t address, length;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunChunking : public TuningTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunChunking, OneRunGoesOutInChunksOfAtMost200WithItsOps) {
    const RunCase& c = GetParam();
    const std::string doc = c.document(memory());
    EXPECT_EQ(Read(13, doc), std::string(1, '\0'));
    const auto expected = chunksOf(c.address, c.length);
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(Amp().TuneWriteCounts(), (amp::tuning::WriteTaskCounts{1, 1, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunChunking,
    ::testing::Values(RunCase{"Gains64", [](const Bytes&) { return doc64(); }, 3840, 64},
                      RunCase{"Run200", [](const Bytes&) { return doc200(); }, 3744, 200},
                      RunCase{"Run400", [](const Bytes&) { return doc400(); }, 3908, 400},
                      RunCase{"Image4328", docFull, 0, 4328}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TuningTest, GainsOfChannelsZeroAndTwoAreTwoSingleChunkRuns) {
    const std::string doc =
        "{\"Gain\":[" + gainElement(2, -3.5, 1) + "," + gainElement(0, 6) + "]}";
    (void)Write(1, doc);  // SerialWrite byte 1 runs the write before it returns
    const std::vector<TuneWriteRecord> expected = {{3840, 4, 1, 0}, {3848, 4, 1, 0}};
    EXPECT_EQ(writes(), expected);
    const Bytes m = memory();
    EXPECT_EQ(Bytes(m.begin() + 3840, m.begin() + 3844), (Bytes{0x00, 0x00, 0x3C, 0x00}));
    EXPECT_EQ(Bytes(m.begin() + 3848, m.begin() + 3852), (Bytes{0x02, 0xFF, 0xDD, 0x00}));
}

TEST_F(TuningTest, RefusedChunkEndsTheWriteAndCountsAsFailed) {
    ampsim::Faults f;
    f.RefuseTuneWriteAt = 400;
    f.RefuseTuneRc = 5;
    Sim().SetFaults(f);
    const Bytes before = memory();
    Bytes wanted = before;
    for (auto& b : wanted) b = static_cast<std::uint8_t>(b ^ 0x5A);
    // The document of another memory image, so that every chunk would change something.
    EXPECT_EQ(Read(13, docFull(wanted)), std::string(1, '\0'));

    const std::vector<TuneWriteRecord> expected = {
        {0, 200, 0, 0}, {200, 200, 0, 0}, {400, 200, 0, 5}};
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(Amp().TuneWriteCounts(), (amp::tuning::WriteTaskCounts{1, 0, 1}));
    const Bytes after = memory();
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 400),
              Bytes(wanted.begin(), wanted.begin() + 400));
    EXPECT_EQ(Bytes(after.begin() + 400, after.end()), Bytes(before.begin() + 400, before.end()));
}

// ---- module requests ---------------------------------------------------------------------

TEST_F(TuningTest, ModuleWritesPutTheirRecordInPlace) {
    struct Case {
        const char* request;
        const char* reply;
        std::uint32_t address;
        Bytes bytes;
    };
    const Case cases[] = {
        {R"({"module":"gain","method":"set","type":"write","body":{"channel":3,"param":{"gain":-6,"mute":0,"invert":1,"spkPos":0,"spkType":0}}})",
         R"({"module":"gain","method":"set","type":"writeRsp","rc":0})",
         3852,
         {0x01, 0xFF, 0xC4, 0x00}},
        {R"({"module":"mixer2","method":"set","type":"write","body":{"channel":1,"param":{"input":4,"gain":-20}}})",
         R"({"module":"mixer2","method":"set","type":"writeRsp","rc":0})",
         3934,
         {0xEC}},
        {R"({"module":"eq","method":"set","type":"write","body":{"Delay":[{"channel":1,"param":{"sample":300}}]}})",
         R"({"module":"eq","method":"set","type":"writeRsp","rc":0})",
         3746,
         {0x2C, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        clearRecords();
        EXPECT_EQ(ReadBare(c.request), c.reply);
        const auto n = static_cast<std::uint32_t>(c.bytes.size());
        const std::vector<TuneWriteRecord> expected = {{c.address, n, 1, 0}};
        EXPECT_EQ(writes(), expected);
        const Bytes m = memory();
        EXPECT_EQ(Bytes(m.begin() + c.address, m.begin() + c.address + n), c.bytes);
    }
}

TEST_F(TuningTest, GainReadAnswersTheRecordOfTheLayoutInUse) {
    struct Case {
        const char* layout;  // the DSP channel configuration sent first
        const char* module;
        int channel;
        std::uint32_t address;  // where the record is put
    };
    const Case cases[] = {
        {R"({"inputchnum":16,"outputchnum":22})", "gain", 5, 3860},
        {R"({"inputchnum":16,"outputchnum":22})", "eq", 0, 3840},
        {R"({"inputchnum":16,"outputchnum":22})", "mixer2", 15, 3900},
        {R"({"inputchnum":12,"outputchnum":16})", "gain", 5, 2900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " channel " + std::to_string(c.channel));
        EXPECT_EQ(Read(19, c.layout), std::string(1, '\0'));
        State([&](ampsim::DeviceState& st) {
            const Bytes rec = {0x03, 0xFF, 0xDD, 0x21};
            std::copy(rec.begin(), rec.end(), st.Memory.begin() + c.address);
        });
        const std::string reply =
            ReadBare(std::string("{\"module\":\"") + c.module +
                     "\",\"method\":\"get\",\"type\":\"read\",\"body\":{\"channel\":" +
                     std::to_string(c.channel) + "}}");
        EXPECT_EQ(reply,
                  "{\"module\":\"gain\",\"method\":\"get\",\"type\":\"ReadRsp\",\"rc\":0,"
                  "\"body\":{\"type\":\"Gain\",\"channel\":" +
                      std::to_string(c.channel) +
                      ",\"param\":{\"invert\":1,\"mute\":1,\"gain\":\"-3.5\",\"spkType\":1,"
                      "\"spkPos\":2}}}");
    }
}

TEST_F(TuningTest, GainReadOutsideTheLayoutOrRefusedGivesTheEmptyReply) {
    // Channel 256 lies beyond the gain region; an address past the memory is refused.
    EXPECT_EQ(ReadBare(R"({"module":"gain","method":"get","type":"read","body":{"channel":256}})"),
              "");
    EXPECT_EQ(ReadBare(R"({"module":"gain","method":"get","type":"read","body":{"channel":1000}})"),
              "");
}

// Requests the device received apart from the watchdog's identity checks (version reads).
std::size_t deviceRequests(const ampsim::Simulator& sim) {
    std::size_t n = 0;
    for (const auto& e : sim.Events())
        if (e.FromHost && !(e.Group == 1 && e.Id == 0)) ++n;
    return n;
}

// A gain read or write names a channel the layout may not have: a read of such a channel is
// refused before anything is sent (its address would wrap around onto another record), and a
// write that would write nothing fails instead of answering rc 0.
TEST_F(TuningTest, ModuleRequestsForChannelsOutsideTheLayoutAreRefused) {
    constexpr const char* k16 = R"({"inputchnum":16,"outputchnum":22})";
    constexpr const char* k12 = R"({"inputchnum":12,"outputchnum":16})";
    const auto gainRead = [](const std::string& channel) {
        return R"({"module":"gain","method":"get","type":"read","body":{"channel":)" + channel +
               "}}";
    };
    const auto gainWrite = [](const std::string& channel) {
        return R"({"module":"gain","method":"set","type":"write","body":{"channel":)" + channel +
               R"(,"param":{"gain":-6,"mute":0,"invert":0,"spkPos":0,"spkType":0}}})";
    };
    const auto mixerWrite = [](int channel, int input) {
        return R"({"module":"mixer2","method":"set","type":"write","body":{"channel":)" +
               std::to_string(channel) + R"(,"param":{"input":)" + std::to_string(input) +
               R"(,"gain":-20}}})";
    };
    struct Case {
        const char* layout;
        std::string request;
        const char* error;  // nullptr: accepted with rc 0
    };
    constexpr const char* kNoGain = "Gain Array is not 1";
    constexpr const char* kNothing = "Nothing to write: no such channel or input";
    const Case cases[] = {
        {k16, gainRead("15"), nullptr},
        {k16, gainRead("16"), kNoGain},
        {k16, gainRead("-1"), kNoGain},
        {k16, gainRead("1073741824"), kNoGain},  // 4 x n wraps to the record of channel 0
        {k16, gainRead("1073741829"), kNoGain},  // ... and this one to channel 5's
        {k16, gainRead("4611686018427387904"), kNoGain},
        {k12, gainRead("11"), nullptr},
        {k12, gainRead("12"), kNoGain},
        {k16, gainWrite("15"), nullptr},
        {k16, gainWrite("256"), nullptr},  // the main gain
        {k16, gainWrite("99"), kNothing},
        {k16, gainWrite("-1"), kNothing},
        {k12, gainWrite("12"), kNothing},
        {k16, mixerWrite(1, 21), nullptr},
        {k16, mixerWrite(1, 22), kNothing},
        {k16, mixerWrite(16, 0), kNothing},
    };
    // The module requests on the service's link, called directly to see their errors.
    amp::tuning::TuneTransfer transfer(Amp().Link());
    amp::tuning::ModuleRequests modules(transfer);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.request);
        ASSERT_EQ(Read(19, c.layout), std::string(1, '\0'));
        clearRecords();
        Sim().ClearEvents();
        const bool mixer = c.request.find("mixer2") != std::string::npos;
        auto reply = mixer ? modules.SrvMixerManage(c.request) : modules.SrvGainManage(c.request);
        if (c.error == nullptr) {
            ASSERT_TRUE(reply.Ok()) << reply.Err().Text();
            EXPECT_NE(reply->find(R"("rc":0)"), std::string::npos) << *reply;
            continue;
        }
        if (reply.Ok())
            ADD_FAILURE() << "accepted: " << *reply;
        else
            EXPECT_EQ(reply.Err().Text(), c.error);
        EXPECT_EQ(ReadBare(c.request), "") << "the GUI gets the empty reply";
        EXPECT_EQ(deviceRequests(Sim()), 0u) << "a refused request reached the device";
        EXPECT_TRUE(writes().empty());
    }
}

TEST_F(TuningTest, ShortReadAnswersAdvanceByTheBytesReceived) {
    // The memory ends two bytes into channel 0's gain record: the device answers 2 bytes, the
    // next read starts right after them and gets nothing, which ends the read as a failure.
    amp::tuning::TuneTransfer transfer(Amp().Link());
    setMemory(Bytes(3842, 0));
    auto r = transfer.AmpTuneEQMultiRead(3840, 4);
    ASSERT_FALSE(r.Ok());
    // A read within the memory collects exactly what was asked, across chunk borders.
    setMemory(Bytes(4328, 7));
    auto whole = transfer.AmpTuneEQMultiRead(100, 450);
    ASSERT_TRUE(whole.Ok()) << whole.Err().Text();
    EXPECT_EQ(*whole, Bytes(450, 7));
}

// ---- preset call and tune mode -----------------------------------------------------------

TEST_F(TuningTest, PresetCallAnswersTheDocumentAndKeepsTheBlockWithItsChecksum) {
    Bytes image(4328);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    setMemory(image);
    EXPECT_EQ(Read(1, ""), docFull(image));

    auto hex = hexa::LoadHex(DefaultEqFile().string());
    ASSERT_TRUE(hex.Ok()) << hex.Err().Text();
    ASSERT_EQ(hex->Runs().size(), 1u);
    const hexa::Run& run = hex->Runs().front();
    EXPECT_EQ(run.addr, 0xE0018u);
    ASSERT_EQ(run.data.size(), image.size() + 2);
    const std::uint16_t crc = crc::Crc16Xmodem(image);
    EXPECT_EQ(run.data[0], crc >> 8);
    EXPECT_EQ(run.data[1], crc & 0xFF);
    EXPECT_EQ(Bytes(run.data.begin() + 2, run.data.end()), image);
}

TEST_F(TuningTest, RefusedPresetCallStepLeavesTheFileAndAnswersNothing) {
    ampsim::Faults f;
    f.RefuseTuneReadAt = 400;  // the third read of the set
    Sim().SetFaults(f);
    EXPECT_EQ(Read(1, ""), "");
    EXPECT_FALSE(fs::exists(DefaultEqFile()));
}

TEST_F(TuningTest, PresetModesCallStoreAndDelete) {
    const Bytes original = memory();
    Bytes other(original.size(), 0x11);
    struct Step {
        const char* request;
        const char* reply;
        std::optional<ampsim::TuneModeRecord> sent;  // none: nothing reaches the device
    };
    const Step steps[] = {
        {R"({"type":"store","preset":3})", R"({"rc":0})", ampsim::TuneModeRecord{1, 3, "preset 3"}},
        {R"({"type":"Call","preset":3})", "", std::nullopt},
        {R"({"type":"call","preset":3})", R"({"rc":0})", ampsim::TuneModeRecord{0, 3, "preset 3"}},
        {R"({"type":"delete","preset":3})", R"({"rc":0})",
         ampsim::TuneModeRecord{2, 3, "preset 3"}},
        {R"({"type":"call","preset":3})", R"({"rc":4})", ampsim::TuneModeRecord{0, 3, "preset 3"}},
        {R"({"type":"call"})", R"({"rc":3})", ampsim::TuneModeRecord{0, 0, "preset 0"}},
    };
    bool swapped = false;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.request);
        clearRecords();
        EXPECT_EQ(Read(4, s.request), s.reply);
        auto modes = State([](ampsim::DeviceState& st) { return st.Tune.Modes; });
        if (s.sent) {
            ASSERT_EQ(modes.size(), 1u);
            EXPECT_EQ(modes[0], *s.sent);
        } else {
            EXPECT_TRUE(modes.empty());
        }
        if (!swapped) {  // after the store: change the live memory, so the call shows
            setMemory(other);
            swapped = true;
        }
    }
    EXPECT_EQ(memory(), original);  // the call brought the stored memory back
}

TEST_F(TuningTest, ClipStatusAndLogLevel) {
    State([](ampsim::DeviceState& st) { st.Tune.Cliper = 1; });
    EXPECT_EQ(Read(6, ""), R"({"rc":0,"cliper":1})");

    (void)Write(5, R"({"level":3})");
    EXPECT_EQ(State([](ampsim::DeviceState& st) { return st.Tune.LogLevel; }), 3);

    Sim().SetFaults(ampsim::Faults{.Silent = true});
    EXPECT_EQ(Read(6, ""), R"({"rc":1,"cliper":0})");
}

// ---- round trips -------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    const char* config;  // the DSP channel configuration request
    std::size_t memory;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public TuningTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RoundTrip, ReadWholeSetThenWriteItBackLeavesMemoryUnchanged) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(Read(19, c.config), std::string(1, '\0'));
    Bytes original(c.memory);
    for (std::size_t i = 0; i < original.size(); ++i)
        original[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
    // A gain record's first byte holds only the mute and invert bits; the device never keeps
    // anything in the six bits above them.
    const eq::Layout& l = c.memory == 4328 ? eq::kLayout16 : eq::kLayout12;
    for (std::uint32_t a = l.gainBase; a <= l.mainGainBase; a += 4) original[a] &= 0x03;
    setMemory(original);

    const std::string doc = Read(1, "");
    ASSERT_FALSE(doc.empty());
    setMemory(Bytes(c.memory, 0));  // so that only the write can bring the bytes back
    clearRecords();
    EXPECT_EQ(Read(13, doc), std::string(1, '\0'));
    const Bytes after = memory();
    ASSERT_EQ(after.size(), original.size());
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (after[i] != original[i]) differ.push_back(i);
    EXPECT_TRUE(differ.empty()) << differ.size() << " bytes differ, the first at "
                                << (differ.empty() ? 0 : differ.front());
    EXPECT_EQ(writes(), chunksOf(0, static_cast<std::uint32_t>(c.memory)));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RoundTrip,
    ::testing::Values(LayoutCase{"Outputs16", R"({"inputchnum":16,"outputchnum":22})", 4328},
                      LayoutCase{"Outputs12", R"({"inputchnum":12,"outputchnum":16})", 3176}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
