// Device administration and firmware update end to end: a real gRPC client, the service, and
// the simulated amplifier on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "crc/Crc16.h"
#include "hexa/Hexa.h"
#include "jsonpath/JsonPath.h"
#include "nmxutil/Log.h"
#include "testsupport/ServiceFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;

// The update tests write a HEX file, send updateStart over the command byte kImage and wait for
// the job, which goes on after that request has been answered. They then compare the reply text
// with the device's own flash, mode and event record, so a reply that claims too much is caught.
// Where timing matters, a StepHold keeps the device inside its erase until the test has acted. The
// other tests send single requests on an open link, some with a fault set in the simulator, and
// the password test also searches the captured streams and log files.
constexpr std::uint8_t kImage = 7;
constexpr std::uint8_t kSms = 8;
constexpr std::uint8_t kPassword = 11;
constexpr std::uint8_t kMute = 30;
constexpr std::uint8_t kReset = 31;
// Console and error texts print this address in hexadecimal without a prefix, as 8004000.
constexpr std::uint32_t kAddr = ampsim::kFlashBase + 0x4000;
constexpr auto kJobBound = 60s;

// The step of 29 is odd, so all 256 byte values occur before the pattern repeats; seed 5 gives 5,
// 34, 63. Different seeds tell the images within a test apart.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 29 + seed) & 0xFF);
    return v;
}

// The body is inserted as it stands, so it must already be valid JSON; a request without
// parameters passes {}.
std::string request(std::string_view method, std::string_view type, std::string_view body) {
    return "{\"method\":\"" + std::string(method) + "\",\"type\":\"" + std::string(type) +
           "\",\"body\":" + std::string(body) + "}";
}

// Builds the whole reply text, because the tests compare strings and so also fix the order of the
// fields. A cancel answers with the same body as a status, hence the two defaulted parameters. In
// the expected replies state 7 is a finished job, 8 a cancelled one and 0 stands for no job or a
// failed one; progress runs to 1000.
std::string statusReply(int rc, int state, int progress, std::string_view err,
                        std::string_view method = "updateStatus",
                        std::string_view type = "readRsp") {
    return "{\"method\":\"" + std::string(method) + "\",\"type\":\"" + std::string(type) +
           "\",\"rc\":" + std::to_string(rc) + ",\"body\":{\"state\":" + std::to_string(state) +
           ",\"progress\":" + std::to_string(progress) + ",\"err\":\"" + std::string(err) + "\"}}";
}

class AdminTest : public testsupport::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Short waits: the device restarts in 20 ms and the job waits 100 ms for it; a held
        // erase must not time out while a test acts.
        Amp().Updater().SetTiming({.modeSwitchWait = 100ms, .eraseTimeout = 15s});
        Device().WithState([](ampsim::DeviceState& st) { st.Admin.RestartDelay = 20ms; });
    }

    // Each pair is one run of bytes and its start address. The file name is fixed, so a second
    // call in the same test overwrites the first file.
    std::string writeHex(
        const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& runs) {
        hexa::Image image;
        for (const auto& [addr, data] : runs) EXPECT_TRUE(image.Add(addr, data).Ok());
        const fs::path file = Dir() / "firmware.hex";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed to the service.
        std::ofstream(file) << hexa::ToHex(image);
        return file.string();
    }

    // The path goes into the JSON unescaped, so it must hold no quote or backslash. The reply only
    // says whether the job was accepted; its outcome comes from finished().
    std::string start(const std::string& file) {
        return Read(kImage, request("updateStart", "write", "{\"file\":\"" + file + "\"}"));
    }
    std::string status() { return Read(kImage, request("updateStatus", "read", "{}")); }
    // While a job runs this call blocks until the job has reached a point where it can stop, so a
    // test that holds the device must cancel from another thread.
    std::string cancel() { return Read(kImage, request("updateCancel", "write", "{}")); }

    // Waits for the job to end and returns the final status reply.
    std::string finished() {
        // EXPECT is used because ASSERT cannot return from a function with a result; after a
        // timeout the failure is recorded and the status reply still shows how far the job got.
        EXPECT_TRUE(Eventually([&] { return !Amp().Updater().Running(); }, kJobBound, "the job"));
        return status();
    }

    // Returns a copy of the bytes, so a reading taken before an update can be compared with one
    // taken after it.
    std::vector<std::uint8_t> flash(std::uint32_t addr, std::uint32_t len) {
        return Device().WithState(
            [&](ampsim::DeviceState& st) { return st.Admin.FlashBytes(addr, len); });
    }

    // How many requests of the image group with this id the device received as writes.
    int imageWrites(std::uint8_t id) {
        int n = 0;
        for (const auto& e : Sim().Events())
            if (e.FromHost && e.Op == 2 && e.Group == 2 && e.Id == id) ++n;
        return n;
    }
};

// The flash window starts 16 bytes before the image and ends 16 bytes after it (16 + 1000 + 16 =
// 1032), so a write that strays over either edge is noticed as well as a wrong image.
TEST_F(AdminTest, UpdateWritesTheImageInChunksAndEndsDone) {
    const auto data = pattern(1000, 5);
    const std::vector<std::uint8_t> before = flash(kAddr - 16, 1032);
    const std::string file = writeHex({{kAddr, data}});
    EXPECT_EQ(start(file), R"({"method":"updateStart","type":"writeRsp","rc":0})");
    EXPECT_EQ(finished(), statusReply(0, 7, 1000, ""));

    const std::vector<std::uint8_t> after = flash(kAddr - 16, 1032);
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 16, after.begin() + 1016), data);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 16, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 1016, after.end(), before.begin() + 1016));

    // Chunks of 256, 256, 256 and 232 bytes, each with the image's address and length; the
    // percentages give the progress 354, 559, 764 and 950.
    const std::string text = Console();
    // The offset is the one before the chunk, while "per" already includes it: 800 * 256 / 1000 =
    // 204.8 for the first. Added to the 150 reached after the erase and cut to a whole number,
    // this is the progress 354.
    for (const char* line : {"data write address 8004000, 0/1000, per 204.8",
                             "data write address 8004000, 256/1000, per 409.6",
                             "data write address 8004000, 512/1000, per 614.4",
                             "data write address 8004000, 768/1000, per 800.0"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // Id 2 is the data write: 1000 bytes in chunks of at most 256 take four of them.
    EXPECT_EQ(imageWrites(2), 4);
    EXPECT_EQ(imageWrites(1), 1);
    EXPECT_EQ(imageWrites(3), 0);  // no activation: the switch back ends the update
    // Read right after the job's end, so the job may not report itself done before the device is
    // back in its application.
    EXPECT_EQ(Device().WithState([](ampsim::DeviceState& st) { return st.Admin.CurrentMode(); }),
              ampsim::kModeApplication);
}

// The higher run is listed first, so the order of the list cannot be what selects the run. The gap
// of 0x1000 bytes keeps the 300-byte low run from touching the other one.
TEST_F(AdminTest, UpdateWritesOnlyTheLowestRunOfTheFile) {
    const auto low = pattern(300, 1);
    const auto high = pattern(100, 2);
    const std::uint32_t highAddr = kAddr + 0x1000;
    const auto untouched = flash(highAddr, 100);
    EXPECT_EQ(start(writeHex({{highAddr, high}, {kAddr, low}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    EXPECT_EQ(finished(), statusReply(0, 7, 1000, ""));
    EXPECT_EQ(flash(kAddr, 300), low);
    EXPECT_EQ(flash(highAddr, 100), untouched);
}

// A refusal is not a failed job: the status afterwards is still that of a service that has run
// nothing, with rc 0 and no error text.
TEST_F(AdminTest, StartWithAMissingFileIsRefusedAndChangesNothing) {
    const std::string missing = (Dir() / "no-such.hex").string();
    EXPECT_EQ(start(missing),
              R"({"method":"updateStart","type":"writeRsp","rc":1,"body":{"err":"no such file: )" +
                  missing + "\"}}");
    EXPECT_NE(Console().find("The file is Null " + missing + "\r\n"), std::string::npos);
    EXPECT_EQ(status(), statusReply(0, 0, 0, ""));
    // Without a body there is no file to name, and the reply carries rc 1 with no error text.
    EXPECT_EQ(Read(kImage, R"({"method":"updateStart","type":"write"})"),
              R"({"method":"updateStart","type":"writeRsp","rc":1})");
}

// The cancel arrives while the device is busy erasing. The job cannot break off that step, so the
// caller gets its answer only once the erase is over, and no data write follows.
TEST_F(AdminTest, CancelDuringTheEraseIsAnsweredAfterTheErase) {
    auto hold = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = hold; });
    const auto data = pattern(1000, 9);
    ASSERT_EQ(start(writeHex({{kAddr, data}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return hold->Arrived(); }, 30s, "the erase"));

    // The cancel call blocks until the erase ends, so it runs on a second thread with a stub of
    // its own, leaving this thread free to release the erase.
    auto other = NewStub();
    auto canceled = std::async(std::launch::async, [&] {
        ovra::SerialData req, res;
        // The first byte of the data selects the command and the JSON text follows directly;
        // Read() is not used here because the call goes through the other stub.
        req.set_data(std::string(1, static_cast<char>(kImage)) +
                     request("updateCancel", "write", "{}"));
        EXPECT_TRUE(other->SerialRead(Ctx().get(), req, &res).ok());
        return res.data();
    });
    // The erase may be released only once the cancel is registered; otherwise the job could go on
    // to its data writes before the cancel reaches it.
    ASSERT_TRUE(Eventually([&] { return Amp().Updater().CancelPending(); }, 30s, "the cancel"));
    hold->Release();

    EXPECT_EQ(canceled.get(),
              statusReply(0, 8, 150, "Has been Canceled", "updateCancel", "writeRsp"));
    // The text "Has been Canceled" belongs to the cancel's own reply; a later status keeps state 8
    // and progress 150 but has an empty error.
    EXPECT_EQ(finished(), statusReply(0, 8, 150, ""));
    EXPECT_EQ(imageWrites(2), 0);
    EXPECT_EQ(flash(kAddr, 1000), std::vector<std::uint8_t>(1000, 0xFF));  // erased, not written
}

// With no job running a cancel is refused with rc 1, yet it reports the state as it stands: zeros
// before any job, and still 7 and 1000 after a finished one.
TEST_F(AdminTest, CancelAfterACompletedJobAnswersNoStart) {
    EXPECT_EQ(cancel(), statusReply(1, 0, 0, "Update no Start", "updateCancel", "writeRsp"));
    ASSERT_EQ(start(writeHex({{kAddr, pattern(40, 3)}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    EXPECT_EQ(finished(), statusReply(0, 7, 1000, ""));
    EXPECT_EQ(cancel(), statusReply(1, 7, 1000, "Update no Start", "updateCancel", "writeRsp"));
}

// The erase is held so that the first job is certain to be running when the second start arrives.
// The refusal must not disturb it, which the last flash check confirms.
TEST_F(AdminTest, SecondStartWhileAJobRunsIsRefused) {
    auto hold = std::make_shared<ampsim::StepHold>();
    Device().WithState([&](ampsim::DeviceState& st) { st.Admin.EraseHold = hold; });
    const auto first = pattern(500, 4);
    ASSERT_EQ(start(writeHex({{kAddr, first}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    ASSERT_TRUE(Eventually([&] { return hold->Arrived(); }, 30s, "the erase"));
    const std::string secondFile = (Dir() / "second.hex").string();
    // writeHex() reuses the first job's file name, so the new file is moved away. The running job
    // no longer depends on its file by then: its image still arrives whole.
    fs::rename(writeHex({{kAddr + 0x2000, pattern(10, 8)}}), secondFile);
    EXPECT_EQ(
        start(secondFile),
        R"({"method":"updateStart","type":"writeRsp","rc":1,"body":{"err":"Image Update is running"}})");
    hold->Release();
    EXPECT_EQ(finished(), statusReply(0, 7, 1000, ""));
    EXPECT_EQ(flash(kAddr, 500), first);
}

// The test does not open the link itself; the job connects after the start was accepted. That is
// why the start answers rc 0 and the failure appears only in the status.
TEST_F(AdminTest, StatusAfterAFailedConnectNamesIt) {
    ampsim::Faults f;
    f.WrongIdentity = true;
    Sim().SetFaults(f);
    ASSERT_EQ(start(writeHex({{kAddr, pattern(10, 1)}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    EXPECT_EQ(finished(), statusReply(1, 0, 0, "Connect Fail"));
}

// One device fault with the exact error text and the progress at which the job stops.
struct StepFault {
    const char* name;
    ampsim::Faults faults;
    std::string err;
    int progress;
};

// Takes the whole update setup from AdminTest and only adds the parameter.
class AdminStepFaults : public AdminTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(AdminStepFaults, FailedStepEndsTheJobWithItsText) {
    Sim().SetFaults(GetParam().faults);
    ASSERT_EQ(start(writeHex({{kAddr, pattern(1000, 6)}})),
              R"({"method":"updateStart","type":"writeRsp","rc":0})");
    EXPECT_EQ(finished(), statusReply(1, 0, GetParam().progress, GetParam().err));
    // After a failure the cancel repeats the failure's text instead of "Update no Start", so the
    // reason is not lost to a client that cancels late.
    EXPECT_EQ(cancel(),
              statusReply(1, 0, GetParam().progress, GetParam().err, "updateCancel", "writeRsp"));
}

// Starts from default faults and lets the function change one of them, so a table row can be
// written as a single expression. Only lambdas without captures convert to this pointer type.
ampsim::Faults faults(void (*set)(ampsim::Faults&)) {
    ampsim::Faults f;
    set(f);
    return f;
}

// Progress stays at 100 until the erase has succeeded, so the first three rows share it. In the
// last row two chunks are already written: the third starts at offset 512, and 150 + 800 * 512 /
// 1000 = 559.6 is cut to 559. The address and length in its text are those of the whole image, not
// of the chunk.
INSTANTIATE_TEST_SUITE_P(
    Steps, AdminStepFaults,
    ::testing::Values(
        StepFault{"ModeSwitchRefused", faults([](ampsim::Faults& f) { f.RefuseModeSwitch = true; }),
                  "Mode Jump Boot Fail", 100},
        StepFault{"BootNotConfirmed", faults([](ampsim::Faults& f) { f.StayInMode = true; }),
                  "Mode Jump Boot Fail", 100},
        StepFault{"EraseRefused", faults([](ampsim::Faults& f) { f.RefuseErase = true; }),
                  "Erase Fail", 100},
        StepFault{"ThirdChunkRefused", faults([](ampsim::Faults& f) { f.RefuseChunk = 3; }),
                  "Write Fail address 8004000, len 1000, off 512", 559}),
    [](const auto& param) { return std::string(param.param.name); });

// Walks through the single image requests in the order the device needs them: switch to session 2,
// erase, write, read back, then activate with a checksum.
TEST_F(AdminTest, ImagePrimitivesReachTheDevice) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(Read(kImage, request("session", "read", "{}")),
              R"({"method":"session","type":"readRsp","rc":0,"body":{"session":1}})");
    EXPECT_EQ(Read(kImage, request("session", "write", R"({"session":2})")),
              R"({"method":"session","type":"writeRsp","rc":0})");
    // The reply to the session write comes before the device has restarted, so the new session is
    // polled for; a read during the restart may fail and is simply repeated.
    ASSERT_TRUE(Eventually(
        [&] {
            return Read(kImage, request("session", "read", "{}")) ==
                   R"({"method":"session","type":"readRsp","rc":0,"body":{"session":2}})";
        },
        10s, "the boot loader"));

    // JSON has no hexadecimal numbers, so the address is sent in decimal.
    const std::string addr = std::to_string(kAddr);
    EXPECT_EQ(Read(kImage, request("erase", "write", R"({"address":)" + addr + R"(,"length":4})")),
              R"({"method":"erase","type":"writeRsp","rc":0})");
    // Values above 255 keep only their low eight bits: 256 becomes 0 and 257 becomes 1. With
    // offset 1 the first byte stays erased, so the read below gives 255, 0, 1, 18.
    EXPECT_EQ(Read(kImage, request("data", "write",
                                   R"({"address":)" + addr +
                                       R"(,"length":4,"offset":1,"data":[256,257,18]})")),
              R"({"method":"data","type":"writeRsp","rc":0})");
    EXPECT_EQ(Read(kImage,
                   request("data", "read", R"({"address":)" + addr + R"(,"length":4,"offset":0})")),
              R"({"method":"data","type":"readRsp","rc":0,"body":{"data":[255,0,1,18]}})");
    // The checksum is the caller's: CRC-16/XMODEM of FF 00 01 12 is accepted, another refused.
    const std::uint16_t crc = crc::Crc16Xmodem(std::vector<std::uint8_t>{0xFF, 0x00, 0x01, 0x12});
    EXPECT_EQ(Read(kImage, request("active", "write",
                                   R"({"address":)" + addr + R"(,"length":4,"crc":)" +
                                       std::to_string(crc) + "}")),
              R"({"method":"active","type":"writeRsp","rc":0})");
    EXPECT_EQ(Read(kImage,
                   request("active", "write", R"({"address":)" + addr + R"(,"length":4,"crc":1})")),
              R"({"method":"active","type":"writeRsp","rc":7})");
    // A type the method does not support gets an empty reply, whereas a supported one without its
    // body gets rc 1.
    EXPECT_EQ(Read(kImage, request("erase", "read", "{}")), "");
    EXPECT_EQ(Read(kImage, R"({"method":"erase","type":"write"})"),
              R"({"method":"erase","type":"writeRsp","rc":1})");
}

// The reply's method is "Info" with a capital although the request says "info"; clients that match
// on the text depend on it.
TEST_F(AdminTest, DeviceInformation) {
    ASSERT_TRUE(Open());
    EXPECT_EQ(
        Read(kSms, request("info", "read", "{}")),
        R"({"method":"Info","type":"readRsp","rc":0,"body":{"name":"LV-16K","sw_ver":"1.4.2","sw_crc":1592594996,"hw_ver":"B2"}})");
    EXPECT_EQ(Read(kSms, request("info", "write", "{}")), "");
    ampsim::Faults silent;
    silent.Silent = true;
    // The fault is set only after the link is open, so what fails is the request and not the
    // connect.
    Sim().SetFaults(silent);
    EXPECT_EQ(Read(kSms, request("info", "read", "{}")),
              R"({"method":"Info","type":"readRsp","rc":1})");
}

// These commands take a bare JSON value without method and type, and they answer in plain text.
struct OneValueCase {
    std::uint8_t command;
    const char* request;
    int deviceRc;
    const char* reply;
};

class AdminMuteReset : public AdminTest, public ::testing::WithParamInterface<OneValueCase> {};

// The device's rc decides both the reply and the effect: with 0 the reply is "ok" and the state
// changes, with any other listed value the reply names the number and the state stays.
TEST_P(AdminMuteReset, RepliesOkOrNamesTheDevicesRc) {
    const OneValueCase& c = GetParam();
    ASSERT_TRUE(Open());
    ampsim::Faults f;
    f.AdminRc = c.deviceRc;
    Sim().SetFaults(f);
    EXPECT_EQ(Read(c.command, c.request), c.reply);
    // The banner is expected for refused requests too, so it logs the request and not its success.
    const std::string banner =
        c.command == kMute ? "---------------- MUTE: 1\n" : "---------------- RESET: 1\n";
    EXPECT_NE(Console().find(banner), std::string::npos);
    // The pair holds copies, so both values are taken in one visit to the device state and can be
    // compared outside it.
    const auto [mute, resets] = Device().WithState([](ampsim::DeviceState& st) {
        return std::pair{st.Admin.Mute, st.Admin.Resets};
    });
    if (c.command == kMute) {
        EXPECT_EQ(mute, c.deviceRc == 0 ? 1u : 0u);
    } else {
        EXPECT_EQ(resets, c.deviceRc == 0 ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AdminMuteReset,
    ::testing::Values(OneValueCase{kMute, R"({"mute":1})", 0, "ok"},
                      OneValueCase{kMute, R"({"mute":1})", 5, "Mute Fail, rc 5"},
                      OneValueCase{kReset, R"({"reset":1})", 0, "ok"},
                      OneValueCase{kReset, R"({"reset":1})", 6, "Reset Fail, rc 6"}));

// No answer at all is a different case from a refusal: the reply is the link's error text alone,
// without the "Mute Fail" prefix.
TEST_F(AdminTest, MuteWithoutAnAnsweringDeviceRepliesTheErrorText) {
    ASSERT_TRUE(Open());
    ampsim::Faults silent;
    silent.Silent = true;
    Sim().SetFaults(silent);
    EXPECT_EQ(Read(kMute, R"({"mute":1})"), "NMP Timeout");
}

// Captures what the process writes to its standard output and error streams (file descriptors
// 1 and 2) while it lives.
class StreamCapture {
public:
    explicit StreamCapture(const fs::path& dir) : file_(dir / "streams.txt") {
        // Text still buffered from earlier belongs to the real streams and must leave before they
        // are redirected.
        std::fflush(nullptr);
        const int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        // The real streams are duplicated before descriptors 1 and 2 are replaced; these copies
        // are the only way back. Both streams then share one open file and its offset, so neither
        // overwrites the other.
        savedOut_ = ::dup(1);
        savedErr_ = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StreamCapture() { restore(); }
    // Ends the capture before reading, so that buffered text is in the file. Nothing written after
    // this call is captured.
    std::string Text() {
        restore();
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    // Runs at most once in effect: Text() and the destructor both call it, and the -1 left behind
    // makes the second call return at once.
    void restore() {
        if (savedOut_ < 0) return;
        // The flush must come before the descriptors are switched back, or captured text would end
        // up on the real streams.
        std::fflush(nullptr);
        ::dup2(savedOut_, 1);
        ::dup2(savedErr_, 2);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }
    fs::path file_;
    int savedOut_ = -1, savedErr_ = -1;
};

TEST_F(AdminTest, PasswordRoundTripNeverShowsThePassword) {
    // Twelve characters, shorter than the 16-byte area the steps erase, so reading 14 bytes runs
    // two bytes past the password.
    const std::string secret = "s3cret-PW-42";
    const auto previousLevel = nmxutil::Log().level();
    // The level belongs to a logger that other code shares, so the previous one is kept and put
    // back after the steps.
    nmxutil::Log().set_level(spdlog::level::debug);  // the protocol traces at their most verbose
    ASSERT_TRUE(Open());
    const std::string set = R"({"password":")" + secret + R"(","addr":0,"len":16})";
    const std::string fffd = "\xEF\xBF\xBD";  // what a byte that is no UTF-8 becomes
    ampsim::Faults refusing;
    refusing.AdminRc = 9;
    // A step that names no faults runs with none.
    struct Step {
        std::string request;
        std::string reply;
        ampsim::Faults faults = {};
    };
    // The steps share one password area and depend on their order: each read shows what the set or
    // erase before it left there.
    const std::vector<Step> steps{
        {request("set", "write", set),
         R"({"method":"passwordSet","type":"writeRsp","rc":0,"body":""})"},
        {request("get", "read", R"({"addr":0,"len":12})"),
         R"({"method":"passwordGet","type":"readRsp","rc":0,"body":{"password":")" + secret +
             R"("}})"},
        // The erased rest of the area reads 0xFF.
        {request("get", "read", R"({"addr":0,"len":14})"),
         R"({"method":"passwordGet","type":"readRsp","rc":0,"body":{"password":")" + secret + fffd +
             fffd + R"("}})"},
        {request("erase", "write", R"({"addr":0,"len":16})"),
         R"({"method":"passwordErase","type":"writeRsp","rc":0,"body":""})"},
        {request("get", "read", R"({"addr":0,"len":3})"),
         R"({"method":"passwordGet","type":"readRsp","rc":0,"body":{"password":")" + fffd + fffd +
             fffd + R"("}})"},
        // The device's refusal is passed through.
        {request("set", "write", set),
         R"({"method":"passwordSet","type":"writeRsp","rc":9,"body":""})", refusing},
        {request("erase", "write", R"({"addr":0,"len":16})"),
         R"({"method":"passwordErase","type":"writeRsp","rc":9,"body":""})", refusing},
        {request("get", "read", R"({"addr":0,"len":3})"),
         R"({"method":"passwordGet","type":"readRsp","rc":9,"body":{"password":""}})", refusing},
        {request("set", "read", set), ""},
        {R"({"method":"set","type":"write"})",
         R"({"method":"passwordSet","type":"writeRsp","rc":1})"},
    };
    // Everything the process writes meanwhile is kept; the checks come after.
    std::vector<std::string> replies;
    // No check may run while this object captures: a failed one would print the reply, password
    // included, into the very text that is searched below.
    StreamCapture streams(Dir());
    for (const Step& step : steps) {
        // Replaces the faults of the step before, so a refusal does not carry over to the next
        // one.
        Sim().SetFaults(step.faults);
        replies.push_back(Read(kPassword, step.request));
    }
    const std::string streamText = streams.Text();
    nmxutil::Log().set_level(previousLevel);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(replies[i], steps[i].reply) << steps[i].request;
        // The read of "set" has an empty reply, which is not a JSON document.
        if (!replies[i].empty()) {
            EXPECT_TRUE(jsonpath::Valid(replies[i])) << replies[i];
        }
    }
    EXPECT_NE(streamText.find("Encoded"), std::string::npos);  // the traces were on
    EXPECT_EQ(streamText.find(secret), std::string::npos);
    EXPECT_EQ(Console().find(secret), std::string::npos);
    EXPECT_EQ(DeviceLogConsole().find(secret), std::string::npos);
    int logFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(Dir())) {
        // The directory is the test's own. Firmware images are no logs, and streams.txt has
        // already been searched as streamText.
        if (!entry.is_regular_file() || entry.path().extension() == ".hex") continue;
        if (entry.path().filename() == "streams.txt") continue;
        ++logFiles;
        std::ifstream in(entry.path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    }
    // Without at least one file searched the loop would pass while proving nothing.
    EXPECT_GT(logFiles, 0);
}

}  // namespace
