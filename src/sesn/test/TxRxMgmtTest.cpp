/*
 * Checks the retry rule of the free function TxRxMgmt without a device or real waiting. Each case
 * turns a list of steps into results queued in a ScriptedSesn, whose TxRxMgmt hands them out in
 * order and notes the sequence number and timeout it was given. The test then compares the number
 * of calls, the noted values and the final result. A separate test checks the names of the
 * management protocols.
 */
#include <gtest/gtest.h>

#include <deque>

#include "nmp/Records.h"
#include "nmxutil/Errors.h"
#include "sesn/TxRxMgmt.h"

namespace sesn {
namespace {

using namespace std::chrono_literals;

// A session whose exchanges return scripted outcomes and record what they were given.
class ScriptedSesn : public Sesn {
public:
    // Needs an entry for each call the code under test makes, since front() on an empty deque is
    // undefined.
    std::deque<common::Result<nmp::NmpRspPtr>> script;
    std::vector<std::uint8_t> seqs;
    std::vector<std::chrono::milliseconds> timeouts;

    // The retry function calls only the synchronous exchange, so the other operations have just
    // enough of a body to make the class concrete.
    common::Status Close() override { return common::Ok(); }
    bool IsOpen() override { return true; }
    common::Status Open() override { return common::Ok(); }
    common::Result<AcceptedSesn> RxAccept() override { return common::Error("unused"); }
    common::Result<std::vector<std::uint8_t>> RxCoap() override { return common::Error("unused"); }
    common::Result<std::vector<std::uint8_t>> RxDlt() override { return common::Error("unused"); }
    void RxDltSesn() override {}
    common::Status TxDlt(std::span<const std::uint8_t>) override { return common::Ok(); }
    common::Result<nmp::NmpRspPtr> TxRxMgmt(nmp::NmpMsg& msg,
                                            std::chrono::milliseconds timeout) override {
        // Noted whatever the outcome, so failed attempts count too.
        seqs.push_back(msg.Hdr.Seq);
        timeouts.push_back(timeout);
        auto r = script.front();
        script.pop_front();
        return r;
    }
    common::Status TxRxMgmtAsync(nmp::NmpMsg&, std::chrono::milliseconds,
                                 std::shared_ptr<common::Chan<nmp::NmpRspPtr>>,
                                 std::shared_ptr<common::Chan<common::Error>>) override {
        return common::Error("unused");
    }
};

enum class Step { Rsp, Timeout, IoErr };

struct Case {
    const char* name;
    int tries;
    std::vector<Step> script;
    // Exchanges expected in total, the first one included.
    std::size_t wantCalls;
    Step want;
};

class RetryTest : public ::testing::TestWithParam<Case> {};

TEST_P(RetryTest, RetriesOnlyTimeoutsWhileTriesRemain) {
    const Case& c = GetParam();
    ScriptedSesn s;
    for (Step st : c.script) {
        switch (st) {
            case Step::Rsp:
                s.script.emplace_back(std::make_shared<nmp::VersionReadRsp>());
                break;
            case Step::Timeout:
                s.script.emplace_back(nmxutil::RspTimeoutError("NMP Timeout"));
                break;
            case Step::IoErr:
                s.script.emplace_back(common::Error(common::ErrorKind::Io, "write failed"));
                break;
        }
    }
    nmp::VersionReadReq req;
    // Set before Msg(), so that the message built there carries it.
    req.Hdr().Seq = 77;
    nmp::NmpMsg msg = req.Msg();
    auto r = TxRxMgmt(s, msg, TxOptions{30ms, c.tries});
    EXPECT_EQ(s.seqs.size(), c.wantCalls);
    for (auto seq : s.seqs) EXPECT_EQ(seq, 77);
    for (auto t : s.timeouts) EXPECT_EQ(t, 30ms);
    switch (c.want) {
        case Step::Rsp:
            EXPECT_TRUE(r.Ok());
            break;
        case Step::Timeout:
            // ASSERT leaves the test here, because the next line reads the error of a failed
            // result.
            ASSERT_FALSE(r.Ok());
            EXPECT_TRUE(r.Err().IsTimeout());
            break;
        case Step::IoErr:
            ASSERT_FALSE(r.Ok());
            EXPECT_EQ(r.Err().Text(), "write failed");
            break;
    }
}

// With 2 tries and two time-outs, attempt 1 is repeated as 1 < 2, and attempt 2 returns its
// time-out as 2 >= 2. With 3 tries, a time-out followed by a write error ends after 2 calls and
// leaves the third try unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTest,
    ::testing::Values(
        Case{"answered_at_once", 2, {Step::Rsp}, 1, Step::Rsp},
        Case{"answered_on_the_second_sending", 2, {Step::Timeout, Step::Rsp}, 2, Step::Rsp},
        Case{"silent_with_two_tries", 2, {Step::Timeout, Step::Timeout}, 2, Step::Timeout},
        Case{"zero_tries_is_one_attempt", 0, {Step::Timeout}, 1, Step::Timeout},
        Case{"one_try", 1, {Step::Timeout}, 1, Step::Timeout},
        Case{"transmit_error_not_retried", 3, {Step::IoErr}, 1, Step::IoErr},
        Case{"transmit_error_after_a_timeout", 3, {Step::Timeout, Step::IoErr}, 2, Step::IoErr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MgmtProtoTest, Names) {
    EXPECT_EQ(String(MgmtProto::Nmp), "nmp");
    EXPECT_EQ(String(MgmtProto::Omp), "omp");
    EXPECT_EQ(String(MgmtProto::CoapServer), "coapserver");
    EXPECT_EQ(String(static_cast<MgmtProto>(7)), "");
}

}  // namespace
}  // namespace sesn
