/*
 * Runs the commands against FakeSesn, a scripted session whose callback gets each decoded request
 * and returns the replies, so no device is needed. Two table-driven suites cover the one-request
 * commands and the stepwise block read; single tests cover resending, errors, foreign responses,
 * abort and locking between threads. Each case checks what went out (key, fields, number of
 * sendings) and what came back (status, data or error text). The fixture catches console output
 * for the length of a test, because some commands trace there and the tests compare that text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nmp/Codec.h"
#include "nmxutil/Console.h"
#include "nmxutil/Errors.h"
#include "sesn_testing/FakeSesn.h"
#include "xact/Cmds.h"

namespace xact {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using sesn_testing::FakeSesn;
using sesn_testing::Reply;

// Two tries are the least that lets a test lose the first sending and still succeed; the 20 ms
// time-out keeps that lost try cheap.
constexpr sesn::TxOptions kFast{20ms, 2};

// "key=value ..." of a record's fields, without any redaction.
class FieldText final : public nmp::ConstFieldVisitor {
public:
    // Unsigned fields have their own overload, so a value above the signed 32-bit range keeps its
    // sign: 0xDEADBEEF prints as 3735928559, not as a negative number.
    void Field(std::string_view k, const std::uint32_t& v) override {
        put(k, fmt::format("{}", v));
    }
    void Field(std::string_view k, const std::int32_t& v) override { put(k, fmt::format("{}", v)); }
    void Field(std::string_view k, const std::int64_t& v) override { put(k, fmt::format("{}", v)); }
    // Strings are quoted, so an empty name shows as "" and a name with spaces stays distinct from
    // the next field.
    void Field(std::string_view k, const std::string& v) override { put(k, "\"" + v + "\""); }
    // Tells an unset byte field from an empty one: unset prints null, set but empty prints [], and
    // the bytes 1, 2, 3 print as [1 2 3].
    void Field(std::string_view k, const nmp::ByteField& v) override {
        put(k, v ? fmt::format("[{}]", fmt::join(*v, " ")) : "null");
    }
    std::string out;

private:
    // The separator depends on whether anything was written before, so the first field gets no
    // leading space and the text can be compared with a literal: "addr=1", then "addr=1 len=2".
    void put(std::string_view k, const std::string& v) {
        out += (out.empty() ? "" : " ") + std::string(k) + "=" + v;
    }
};

// The record decides the order of the visits, so the expected texts must list fields in that
// order. A record without fields yields an empty string, as the version read case expects.
std::string fieldsOf(const nmp::NmpBase& r) {
    FieldText t;
    r.VisitFields(t);
    return t.out;
}

// The device's answer to any request: the matching response with the given rc.
Bytes answer(const nmp::NmpReq& req, std::int64_t rc) {
    return sesn_testing::AnswerWithRc(req, rc);
}

// Base of all tests here: it diverts the process-wide console sink into a string and puts the
// former sink back at the end.
class CmdsTest : public ::testing::Test {
protected:
    // The sink captures `this`, so the fixture must stay in place while it is installed. It
    // appends under the lock because commands may also trace from threads a test starts.
    CmdsTest() {
        prev_ = nmxutil::SetConsoleSink([this](std::string_view s) {
            std::lock_guard lk(mu_);
            console_ += s;
        });
    }
    // Restoring happens in the destructor body, before the members go, so no later output can
    // reach a destroyed mutex or string.
    ~CmdsTest() override { nmxutil::SetConsoleSink(std::move(prev_)); }

    // Returns a copy taken under the lock, so the caller's text doesn't change if more output
    // arrives.
    std::string console() {
        std::lock_guard lk(mu_);
        return console_;
    }

private:
    std::mutex mu_;
    std::string console_;
    nmxutil::ConsoleSink prev_;
};

// Reduces each command's own result type to its status number, so that different commands fit one
// table. Run is not virtual: the exact type Cmd must be kept here, since through a RequestCmd
// reference the Run declared in LogShowCmd, for example, would be bypassed.
template <class Cmd>
common::Result<std::int64_t> statusOf(Cmd& c, sesn::Sesn& s) {
    auto r = c.Run(s);
    if (!r) return r.Err();
    return r->Status();
}

// One command with its input and everything expected from it; a new command needs one more row in
// the table below.
struct CmdCase {
    const char* name;
    std::function<common::Result<std::int64_t>(sesn::Sesn&)> run;
    // Operation, group and id, in that order. The rows use operation 0 for reads and 2 for writes,
    // erases and the live-tune message.
    nmp::Ogi ogi;
    const char* fields;       // the request's fields as sent
    std::int64_t wantStatus;  // with the device answering rc 7
    const char* console;      // expected in the console output, or ""
};

// Wraps a command and its setup as a plain function of the session. Cmd must be named by the
// caller, because it can't be deduced from a lambda.
template <class Cmd>
std::function<common::Result<std::int64_t>(sesn::Sesn&)> run(std::function<void(Cmd&)> set) {
    // `set` is captured by value since the returned function outlives this call. Each call builds
    // a new command, so options or an abort mark from one run never reach the next.
    return [set](sesn::Sesn& s) {
        Cmd c;
        set(c);
        return statusOf(c, s);
    };
}

const Bytes kData = {1, 2, 3};

class CmdTableTest : public CmdsTest, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(CmdTableTest, SendsItsRequestAndReportsTheDeviceCode) {
    const CmdCase& c = GetParam();
    nmp::NmpReqPtr got;
    FakeSesn s([&](const nmp::NmpReqPtr& req, std::span<const std::uint8_t>, int) {
        // Keeps the decoded request alive beyond the callback for the checks below.
        got = req;
        // The code 7 differs from both success (0) and the -1 of a missing response, so the status
        // can only match if it was taken from the reply. A null request gets an empty reply
        // instead of being dereferenced.
        return std::vector<Reply>{{req ? answer(*req, 7) : Bytes{}}};
    });
    auto st = c.run(s);
    // A non-zero device code is still a successful run; only a failed exchange gives an error. The
    // test must stop here on error because the next line reads the value.
    ASSERT_TRUE(st.Ok()) << st.Err().Text();
    EXPECT_EQ(*st, c.wantStatus);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Key(), c.ogi);
    EXPECT_EQ(fieldsOf(*got), c.fields);
    // The reply comes at the first try, so a second sending would mean a needless resend.
    EXPECT_EQ(s.Sent().size(), 1u);
    // An empty expectation means the console isn't checked, not that the command must be silent.
    if (*c.console != '\0') {
        EXPECT_NE(console().find(c.console), std::string::npos) << console();
    }
}

// Field names are compared literally and differ between records: the tune read uses "address"
// where the scene erase uses "addr". The names of the rows become test names, so they must be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, CmdTableTest,
    ::testing::Values(
        CmdCase{"VersionRead", run<VersionReadCmd>([](auto&) {}), {0, 1, 0}, "", 7, ""},
        CmdCase{"SmsInfoRead", run<SmsInfoReadCmd>([](auto&) {}), {0, 1, 1}, "", 7, ""},
        CmdCase{"ImageSessionRead", run<ImageSessionReadCmd>([](auto&) {}), {0, 2, 0}, "", 7, ""},
        CmdCase{"ImageSessionWrite",
                run<ImageSessionWriteCmd>([](auto& c) { c.Req.Session = -3; }),
                {2, 2, 0},
                "session=-3",
                7,
                ""},
        CmdCase{"ImageEraseWrite",
                run<ImageEraseWriteCmd>([](auto& c) {
                    c.Req.Address = 0x8000;
                    c.Req.Len = 131072;
                }),
                {2, 2, 1},
                "addr=32768 len=131072",
                7,
                ""},
        CmdCase{"ImageDataRead",
                run<ImageDataReadCmd>([](auto& c) {
                    // Different values per field make a mix-up visible: swapping length and offset
                    // would give "len=3 off=2".
                    c.Req.Address = 1;
                    c.Req.Len = 2;
                    c.Req.Off = 3;
                }),
                {0, 2, 2},
                "addr=1 len=2 off=3",
                7,
                ""},
        CmdCase{"ImageDataWrite",
                run<ImageDataWriteCmd>([](auto& c) {
                    c.Req.Address = 1;
                    // The length is set by hand to match the three bytes of kData; the expected
                    // text shows both going out as given.
                    c.Req.Len = 3;
                    c.Req.Off = 9;
                    c.Req.Data = kData;
                }),
                {2, 2, 2},
                "addr=1 len=3 off=9 data=[1 2 3]",
                7,
                ""},
        CmdCase{"ImageActiveWrite",
                run<ImageActiveWriteCmd>([](auto& c) {
                    c.Req.Address = 5;
                    c.Req.Len = 6;
                    // Chosen with the top bit set, to show that the checksum travels as an
                    // unsigned number.
                    c.Req.Crc = 0xDEADBEEF;
                }),
                {2, 2, 3},
                "addr=5 len=6 crc=3735928559",
                7,
                ""},
        CmdCase{"PasswordErase",
                run<PasswordEraseCmd>([](auto& c) {
                    c.Req.Address = 0;
                    c.Req.Len = 16;
                }),
                {2, 3, 1},
                "addr=0 len=16",
                7,
                ""},
        CmdCase{"PasswordRead",
                run<PasswordReadCmd>([](auto& c) {
                    c.Req.Address = 4;
                    c.Req.Len = 8;
                }),
                {0, 3, 2},
                "addr=4 len=8",
                7,
                ""},
        CmdCase{"PasswordWriteWithoutData",
                run<PasswordWriteCmd>([](auto& c) {
                    // Data is left unset on purpose: the field must go out as null, not as an
                    // empty array.
                    c.Req.Address = 4;
                    c.Req.Len = 8;
                }),
                {2, 3, 2},
                "addr=4 len=8 data=null",
                7,
                ""},
        CmdCase{"LogShow",
                run<LogShowCmd>([](auto& c) {
                    // The row expects status 1 although the device answers 7, because
                    // LogShowResult reports a constant; the device's code is found in its Rsp. The
                    // channel of -1 checks that the sign survives.
                    c.Req.Module = 2;
                    c.Req.Channel = -1;
                    c.Req.Data = kData;
                }),
                {2, 65, 0},
                "md=2 ch=-1 data=[1 2 3]",
                1,
                "RSP: &{hdr:"},
        CmdCase{"TuneRead",
                run<TuneReadCmd>([](auto& c) {
                    c.Req.Address = 400;
                    c.Req.Len = 200;
                }),
                {0, 65, 1},
                "address=400 len=200",
                7,
                ""},
        CmdCase{"TuneWrite",
                run<TuneWriteCmd>([](auto& c) {
                    c.Req.Address = 16;
                    c.Req.Len = 3;
                    c.Req.Op = 1;
                    c.Req.Data = kData;
                }),
                {2, 65, 1},
                "address=16 len=3 op=1 data=[1 2 3]",
                7,
                ""},
        CmdCase{"TuneModeRead",
                run<TuneModeReadCmd>([](auto& c) { c.Req.Preset = 6; }),
                {0, 65, 3},
                "preset=6",
                7,
                "preset all req &{hdr:"},
        CmdCase{"TuneModeWrite",
                run<TuneModeWriteCmd>(
                    [](auto& c) {
                        c.Req.Type = 1;
                        c.Req.Preset = 2;
                        c.Req.Name = "Hall";
                    }),
                {2, 65, 3},
                "type=1 preset=2 name=\"Hall\"",
                7,
                ""},
        CmdCase{"TuneLogWrite",
                run<TuneLogWriteCmd>([](auto& c) { c.Req.Level = 3; }),
                {2, 65, 4},
                "l=3",
                7,
                ""},
        CmdCase{"TuneCliperRead", run<TuneCliperReadCmd>([](auto&) {}), {0, 65, 5}, "", 7, ""},
        CmdCase{"SceneWrite",
                run<SceneWriteCmd>(
                    [](auto& c) {
                        c.Req.Address = 10;
                        c.Req.Len = 3;
                        c.Req.Op = 2;
                        c.Req.Eq = 4;
                        c.Req.Data = kData;
                    }),
                {2, 65, 6},
                "address=10 len=3 op=2 eq=4 data=[1 2 3]",
                7,
                "scene write call success"},
        CmdCase{"SceneErase",
                run<SceneEraseCmd>(
                    [](auto& c) {
                        c.Req.Address = 10;
                        c.Req.Len = 20;
                        c.Req.Eq = 1;
                    }),
                {2, 65, 7},
                "addr=10 len=20 eq=1",
                7,
                ""},
        CmdCase{"MuteWrite",
                run<MuteWriteCmd>([](auto& c) { c.Req.Mute = 1; }),
                {2, 65, 8},
                "mute=1",
                7,
                "------- Mute read RSP: &{hdr:"},
        CmdCase{"ResetWrite",
                run<ResetWriteCmd>([](auto& c) { c.Req.Reset = 1; }),
                {2, 65, 9},
                "reset=1",
                7,
                ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CmdsTest, SilentDeviceGetsTheSameRequestTwiceWithDefaultOptions) {
    struct Case {
        const char* name;
        std::function<common::Result<std::int64_t>(sesn::Sesn&)> run;
    };
    // The first setup checks the options of an untouched command before it runs; the second shows
    // that a command with its own Run also resends.
    const Case cases[] = {
        {"version read",
         run<VersionReadCmd>([](auto& c) { EXPECT_EQ(c.TxOptions(), sesn::kDefaultTxOptions); })},
        {"log show", run<LogShowCmd>([](auto&) {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty list of replies is a device that stays silent, so each sending runs into the
        // time-out.
        FakeSesn s([](auto&&...) { return std::vector<Reply>{}; });
        auto st = c.run(s);
        ASSERT_FALSE(st.Ok());
        EXPECT_TRUE(st.Err().IsTimeout());
        EXPECT_EQ(st.Err().Text(), "NMP Timeout");
        const auto sent = s.Sent();
        ASSERT_EQ(sent.size(), 2u);
        // A resend must repeat the first request unchanged; one rebuilt with a new sequence number
        // would differ here.
        EXPECT_EQ(sent[0], sent[1]);
    }
}

TEST_F(CmdsTest, DeviceAnsweringOnlyTheSecondSendingSucceeds) {
    FakeSesn s([](const nmp::NmpReqPtr& req, std::span<const std::uint8_t>, int sending) {
        // Sendings are counted from 1, so this leaves the first unanswered and replies to the
        // second.
        if (sending < 2) return std::vector<Reply>{};
        return std::vector<Reply>{{answer(*req, 0)}};
    });
    VersionReadCmd c;
    c.SetTxOptions(kFast);
    auto r = c.Run(s);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->Status(), 0);
    EXPECT_EQ(s.Sent().size(), 2u);
    // After the run the exchange in flight is cleared again, also when it took a resend.
    EXPECT_EQ(c.CurNmpSeq(), 0);
    EXPECT_EQ(c.CurSesn(), nullptr);
}

TEST_F(CmdsTest, ErrorsReachTheCallerUnchanged) {
    struct Case {
        const char* name;
        std::function<void(FakeSesn&, CmdBase&)> prepare;
        common::ErrorKind kind;
        const char* text;
        // Total over both runs; 0 means the command failed before anything was written.
        std::size_t sends;
    };
    const Case cases[] = {
        {"aborted before run", [](FakeSesn&, CmdBase& c) { (void)c.Abort(); },
         common::ErrorKind::Generic, "Command aborted", 0},
        {"closed session", [](FakeSesn& s, CmdBase&) { (void)s.Close(); },
         common::ErrorKind::SesnClosed, "Attempt to transmit over closed serial session", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSesn s([](const nmp::NmpReqPtr& req, auto&&...) {
            return std::vector<Reply>{{answer(*req, 0)}};
        });
        TuneReadCmd cmd;
        // Runs after the command and session exist but before the first Run, so the failure is
        // already in place when sending starts.
        c.prepare(s, cmd);
        for (int run = 0; run < 2; ++run) {  // the abort mark stays
            auto r = cmd.Run(s);
            ASSERT_FALSE(r.Ok());
            EXPECT_EQ(r.Err().Kind(), c.kind);
            EXPECT_EQ(r.Err().Text(), c.text);
        }
        EXPECT_EQ(s.Sent().size(), c.sends);
    }
}

TEST_F(CmdsTest, ResponseOfAnotherRecordFailsTheCommandOnly) {
    // The device answers the request's sequence number with a tune read response: no command
    // may take that for its own answer (an empty record would skip the refusal check).
    struct Case {
        const char* name;
        std::function<common::Result<std::int64_t>(sesn::Sesn&)> run;
        const char* text;
    };
    const Case cases[] = {
        {"version read", run<VersionReadCmd>([](auto& c) { c.SetTxOptions(kFast); }),
         "Unexpected NMP response TuneReadRsp (op+group+id: 1, 65, 1) to VersionReadReq"},
        {"live-tune message", run<LogShowCmd>([](auto& c) {
             c.SetTxOptions(kFast);
             c.Req.Module = 2;
             c.Req.Channel = 1;
             c.Req.Data = Bytes{1, 2};
         }),
         "Unexpected NMP response TuneWriteRsp (op+group+id: 3, 65, 1) to LogShowReq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSesn s([](const nmp::NmpReqPtr& req, auto&&...) {
            nmp::TuneReadReq other;
            // Taking over the request's header keeps its sequence number, so the reply is matched
            // to the request and rejected for its type alone. The operation is kept too: a read
            // (0) is answered as 1, TuneReadRsp, and a write (2) as 3, TuneWriteRsp, which is why
            // the two expected texts differ.
            other.SetHdr(req->Hdr());
            other.Hdr().Group = 65;
            other.Hdr().Id = 1;
            return std::vector<Reply>{{answer(other, 0)}};
        });
        auto r = c.run(s);
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Text(), c.text);
        // The next command on the same session works.
        FakeSesn good([](const nmp::NmpReqPtr& req, auto&&...) {
            return std::vector<Reply>{{answer(*req, 0)}};
        });
        // Builds a new command over a session that answers in kind. It could not finish if the
        // failed command had left the process-wide command lock held.
        EXPECT_TRUE(c.run(good).Ok());
    }
}

// A device memory of `max` bytes (byte i holds i & 0xFF) that answers reads with at most the
// asked length; `rcAt` and `emptyAt` make the read at that step fail or come back empty.
struct PresetCase {
    const char* name;
    // Sent as "max" in each response, and also the end of the simulated memory.
    std::uint32_t max;
    int rcAt;     // step (0-based) answering rc 5, or -1
    int emptyAt;  // step answering no data, or -1
    // Its length is also the expected number of responses, since the one that ends the loop is
    // kept too.
    std::vector<std::uint32_t> wantAddresses;
    std::size_t wantBytes;
    std::int64_t wantStatus;
    // Text the console output must end with; it names the reason the loop stopped and the address
    // reached.
    std::string wantLast;
};

class TuneCallPresetTest : public CmdsTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(TuneCallPresetTest, ReadsTheBlockInSteps) {
    const PresetCase& c = GetParam();
    std::vector<std::uint32_t> addresses;
    FakeSesn s([&](const nmp::NmpReqPtr& req, auto&&...) {
        auto r = std::dynamic_pointer_cast<nmp::TuneReadReq>(req);
        // The step is the number of requests seen before this one, so it must be read before the
        // address is added.
        const int step = static_cast<int>(addresses.size());
        addresses.push_back(r->Address);
        EXPECT_EQ(r->Len, 200u);
        nmp::TuneReadRsp rsp;
        rsp.Max = c.max;
        // The failing step still carries its data, so the case with the code on the second read
        // expects 200 + 200 = 400 bytes.
        rsp.Rc = step == c.rcAt ? 5 : 0;
        Bytes data;
        if (step != c.emptyAt) {
            // Stops at the end of the memory or of the request, whichever comes first: with a max
            // of 450, the read at 400 returns 50 bytes.
            for (std::uint32_t a = r->Address; a < c.max && a < r->Address + r->Len; ++a) {
                data.push_back(static_cast<std::uint8_t>(a & 0xFF));
            }
        }
        rsp.Data = data;
        rsp.Len = static_cast<std::uint32_t>(data.size());
        return std::vector<Reply>{{sesn_testing::EncodeRspTo(*r, rsp)}};
    });
    TuneCallPresetCmd cmd;
    // Options unlike those the command uses, so the check after the run proves that Run replaces
    // them and leaves its own in place.
    cmd.SetTxOptions(sesn::TxOptions{1ms, 5});
    auto r = cmd.Run(s);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(cmd.TxOptions(), (sesn::TxOptions{6000ms, 2}));
    EXPECT_EQ(addresses, c.wantAddresses);
    EXPECT_EQ(r->Rsps.size(), c.wantAddresses.size());
    EXPECT_EQ(r->Status(), c.wantStatus);
    const Bytes data = r->GetData();
    ASSERT_EQ(data.size(), c.wantBytes);
    // The stored Data must equal a fresh join of the responses.
    EXPECT_EQ(r->Data, data);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The value depends on the address, so a lost or repeated block shows up: if the read at
        // 200 were skipped, byte 200 would be 400 & 0xFF = 144 instead of 200.
        ASSERT_EQ(data[i], static_cast<std::uint8_t>(i & 0xFF)) << i;
    }
    const std::string out = console();
    // Guards the subtraction below, which would wrap around if the output were shorter than the
    // expected ending.
    ASSERT_GE(out.size(), c.wantLast.size());
    EXPECT_EQ(out.substr(out.size() - c.wantLast.size()), c.wantLast);
    EXPECT_NE(out.find("&&&&&&&&&&&& &{hdr:"), std::string::npos);
}

// With a max of 450 the reads bring 200, 200 and 50 bytes, and the loop ends at address 450. With
// 4328 it takes 22 reads, the last one at 4200 with 128 bytes. After a non-zero code or an empty
// answer the reported address stays at that of the failing read, 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuneCallPresetTest,
    ::testing::Values(
        PresetCase{
            "max_450", 450, -1, -1, {0, 200, 400}, 450, 0, "irsp max <= off! r.Address 450\r\n"},
        PresetCase{"whole_memory_4328",
                   4328,
                   -1,
                   -1,
                   {0,    200,  400,  600,  800,  1000, 1200, 1400, 1600, 1800, 2000,
                    2200, 2400, 2600, 2800, 3000, 3200, 3400, 3600, 3800, 4000, 4200},
                   4328,
                   0,
                   "irsp max <= off! r.Address 4328\r\n"},
        PresetCase{
            "rc_on_second_read", 450, 1, -1, {0, 200}, 400, 5, "irsp RC Error! r.Address 200\r\n"},
        PresetCase{"no_data_on_second_read",
                   450,
                   -1,
                   1,
                   {0, 200},
                   200,
                   0,
                   "irsp Data is zero! r.Address 200\r\n"},
        PresetCase{"max_below_first_read",
                   100,
                   -1,
                   -1,
                   {0},
                   100,
                   0,
                   "irsp max <= off! r.Address 100\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CmdsTest, AbortTakesEffectAtTheNextStep) {
    TuneCallPresetCmd cmd;
    int requests = 0;
    FakeSesn s([&](const nmp::NmpReqPtr& req, auto&&...) {
        // Abort is called from inside the exchange, so it can return only if the command's mutex
        // isn't held while waiting for the reply.
        if (++requests == 2) (void)cmd.Abort();  // while the second read is in flight
        auto r = std::dynamic_pointer_cast<nmp::TuneReadReq>(req);
        nmp::TuneReadRsp rsp;
        // Far above what two reads bring, so without the abort the loop would go on.
        rsp.Max = 4328;
        rsp.Data = Bytes(200, 1);
        return std::vector<Reply>{{sesn_testing::EncodeRspTo(*r, rsp)}};
    });
    auto r = cmd.Run(s);
    // The whole command fails: the responses already received are not handed out as a partial
    // result.
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), "Command aborted");
    // The second exchange still completes; the third read is refused before it reaches the
    // session.
    EXPECT_EQ(requests, 2);
}

TEST_F(CmdsTest, CommandsFromTwoThreadsNeverOverlapOnTheLine) {
    // Replies come 2 ms after the send, so without the command lock the second thread's
    // request would be written while the first one waits.
    FakeSesn s([](const nmp::NmpReqPtr& req, auto&&...) {
        return std::vector<Reply>{{answer(*req, 0), 2ms}};
    });
    constexpr int kEach = 10;
    // Sized up front so that each thread writes its own elements without a lock: thread 1 at i = 3
    // uses index 13.
    std::vector<common::Status> results(2 * kEach);
    {
        // The inner scope joins both threads when the vector is destroyed, before the results are
        // read below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 2; ++t) {
            // `t` is captured by value because the loop changes it while the thread runs.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    TuneReadCmd c;
                    // A single try rules out resends, so the count of sendings below is exactly
                    // one per command; the long time-out leaves room for a slow machine.
                    c.SetTxOptions(sesn::TxOptions{5000ms, 1});
                    auto r = c.Run(s);
                    results[static_cast<std::size_t>(t * kEach + i)] =
                        r.Ok() ? common::Ok() : common::Status(r.Err());
                }
            });
        }
    }
    for (const auto& r : results) EXPECT_TRUE(r.Ok()) << r.Err().Text();
    // The highest number of exchanges open at once; 1 means that the commands took turns although
    // both threads share the session.
    EXPECT_EQ(s.MaxConcurrent(), 1);
    EXPECT_EQ(s.Sent().size(), 2u * kEach);
}

}  // namespace
}  // namespace xact
