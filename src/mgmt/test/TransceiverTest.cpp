/*
 * Tests the transceiver without a real transport: the transmit functions stand in for the device,
 * recording the request, answering it, failing or staying silent. Most answers are dispatched from
 * inside the transmit call, so they are there before the wait begins; one test answers from a
 * second thread instead. The fixture captures console output and keeps one prepared request. After
 * most exchanges the listener count must be back at zero, which shows that nothing was left
 * registered.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mgmt/Transceiver.h"
#include "nmp/Codec.h"
#include "nmxutil/Console.h"

namespace mgmt {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Far longer than any test needs; only bounds a wait that should end much sooner.
constexpr auto kBound = 5000ms;

// Builds the response from the request's own header with the operation changed, so the sequence
// number matches the waiting listener. `req` must be a valid encoded request, since the decoded
// header is taken without a check.
Bytes answerTo(std::span<const std::uint8_t> req, std::int64_t rc) {
    auto hdr = nmp::DecodeNmpHdr(req).Value();
    nmp::VersionReadRsp r;
    r.Rc = rc;
    r.Version = "1.0";
    hdr.Op = nmp::NMP_OP_READ_RSP;
    r.SetHdr(hdr);
    nmp::NmpMsg m = r.Msg();
    return nmp::EncodeNmpPlain(m).Value();
}

class TransceiverTest : public ::testing::Test {
protected:
    TransceiverTest() {
        // The sink captures `this`, so the destructor has to put the previous one back before the
        // fixture's members are gone.
        prev_ = nmxutil::SetConsoleSink([this](std::string_view s) {
            std::lock_guard lk(mu_);
            console_ += s;
        });
        nmp::fillNmpReq(req_, 0, 1, 0);
        msg_ = req_.Msg();
    }
    ~TransceiverTest() override { nmxutil::SetConsoleSink(std::move(prev_)); }

    std::string console() {
        std::lock_guard lk(mu_);
        return console_;
    }

    // A transmit function that records what it writes and answers at once with `rc`.
    TxFn answering(std::int64_t rc) {
        // Dispatches on the sending thread, before the exchange starts to wait; this works because
        // the listener is registered ahead of the transmit call.
        return [this, rc](std::span<const std::uint8_t> b) {
            written_.emplace_back(b.begin(), b.end());
            txvr_.DispatchNmpRsp(answerTo(b, rc));
            return common::Ok();
        };
    }

    TxFn silent() {
        return [this](std::span<const std::uint8_t> b) {
            written_.emplace_back(b.begin(), b.end());
            return common::Ok();
        };
    }

    Transceiver txvr_;
    nmp::VersionReadReq req_;
    nmp::NmpMsg msg_;
    std::vector<Bytes> written_;

private:
    std::mutex mu_;
    std::string console_;
    nmxutil::ConsoleSink prev_;
};

TEST_F(TransceiverTest, ReturnsTheResponseAndRemovesTheListener) {
    auto r = txvr_.TxRxMgmt(answering(0), msg_, 384, kBound);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    auto v = std::dynamic_pointer_cast<nmp::VersionReadRsp>(*r);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Version, "1.0");
    EXPECT_EQ(v->Hdr().Seq, req_.Hdr().Seq);
    ASSERT_EQ(written_.size(), 1u);
    // The length field counts the body alone: 9 bytes less a Len of 1 leaves an 8-byte header.
    EXPECT_EQ(written_[0].size(), 9u);
    EXPECT_EQ(msg_.Hdr.Len, 1);
    EXPECT_EQ(txvr_.Dispatcher().ListenerCount(), 0u);
}

// The limit is inclusive: 9 bytes pass at an mtu of 9 and are refused at 8, before the transmit
// function is called.
TEST_F(TransceiverTest, SizeLimit) {
    struct Case {
        std::size_t mtu;
        bool sent;
    };
    // The encoded version request is 9 bytes.
    for (const Case c : {Case{9, true}, Case{8, false}}) {
        SCOPED_TRACE(c.mtu);
        // Emptied so that the count below covers this case alone. The message keeps its sequence
        // number, so the second case also needs the first one's listener to be gone.
        written_.clear();
        auto r = txvr_.TxRxMgmt(answering(0), msg_, c.mtu, kBound);
        EXPECT_EQ(r.Ok(), c.sent);
        EXPECT_EQ(written_.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(r.Err().Text(), "Request too bit");
        }
        EXPECT_EQ(txvr_.Dispatcher().ListenerCount(), 0u);
    }
}

// The caller gets the transmit function's own error, kind and text included, while the console
// line adds a prefix.
TEST_F(TransceiverTest, TransmitFailureIsReturnedUnchanged) {
    TxFn failing = [](std::span<const std::uint8_t>) -> common::Status {
        return common::Error(common::ErrorKind::Io, "port gone");
    };
    auto r = txvr_.TxRxMgmt(failing, msg_, 384, kBound);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Kind(), common::ErrorKind::Io);
    EXPECT_EQ(r.Err().Text(), "port gone");
    EXPECT_NE(console().find("txCb err port gone\n"), std::string::npos);
    EXPECT_EQ(txvr_.Dispatcher().ListenerCount(), 0u);
}

TEST_F(TransceiverTest, SilentDeviceTimesOutAndALateResponseIsDropped) {
    auto r = txvr_.TxRxMgmt(silent(), msg_, 384, 1ms);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().IsTimeout());
    EXPECT_EQ(r.Err().Text(), "NMP Timeout");
    EXPECT_NE(console().find("NMP Timeout"), std::string::npos);
    EXPECT_EQ(txvr_.Dispatcher().ListenerCount(), 0u);
    ASSERT_EQ(written_.size(), 1u);
    // The answer carries the right sequence number, but the time-out has already removed its
    // listener, so the dispatcher reports that nobody took it.
    EXPECT_FALSE(txvr_.Dispatcher().Dispatch(answerTo(written_[0], 0)));
}

TEST_F(TransceiverTest, ZeroTimeoutStillTakesAResponseAlreadyThere) {
    // The deadline is already reached when the wait starts, yet the stored response wins. An Rc of
    // 3 still counts as a response, not as a failed exchange.
    auto r = txvr_.TxRxMgmt(answering(3), msg_, 384, 0ms);
    ASSERT_TRUE(r.Ok());
    auto s = txvr_.TxRxMgmt(silent(), msg_, 384, 0ms);
    ASSERT_FALSE(s.Ok());
    EXPECT_TRUE(s.Err().IsTimeout());
}

// The inner exchange starts inside the outer one's transmit call, when the outer listener is
// registered but not yet answered. The outer exchange must still succeed, which proves that
// refusing the duplicate did not remove the first listener.
TEST_F(TransceiverTest, SameSequenceNumberTwiceInFlightIsRefused) {
    common::Status inner = common::Ok();
    TxFn tx = [&](std::span<const std::uint8_t> b) {
        nmp::NmpMsg again = req_.Msg();
        auto r = txvr_.TxRxMgmt(silent(), again, 384, kBound);
        inner = r.Ok() ? common::Ok() : common::Status(r.Err());
        txvr_.DispatchNmpRsp(answerTo(b, 0));
        return common::Ok();
    };
    auto r = txvr_.TxRxMgmt(tx, msg_, 384, kBound);
    EXPECT_TRUE(r.Ok());
    ASSERT_FALSE(inner.Ok());
    EXPECT_EQ(inner.Err().Text(), "Duplicate NMP listener; seq=" + std::to_string(req_.Hdr().Seq));
}

TEST_F(TransceiverTest, ResponseFromTheDispatchThreadWakesTheWaiter) {
    common::Chan<Bytes> wire(1);
    // Declared after `wire`, so it is stopped and joined before the channel it reads from is
    // destroyed.
    std::jthread device([&](std::stop_token st) {
        auto req = wire.Pop(st);
        if (req) txvr_.DispatchNmpRsp(answerTo(*req, 42));
    });
    // Only queues the bytes; the device thread answers, possibly while this thread is already
    // waiting.
    TxFn tx = [&](std::span<const std::uint8_t> b) { return wire.Push(Bytes(b.begin(), b.end())); };
    auto r = txvr_.TxRxMgmt(tx, msg_, 384, kBound);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(std::dynamic_pointer_cast<nmp::VersionReadRsp>(*r)->Rc, 42);
}

TEST_F(TransceiverTest, AsyncDeliversToTheCallersQueues) {
    // One slot each is enough: the test produces one response and one time-out error.
    auto rspc = std::make_shared<common::Chan<nmp::NmpRspPtr>>(1);
    // Chan<Error> cannot be popped with a deadline (Result<Error> is ambiguous), so the
    // outcome is read after the transceiver has joined its wait threads.
    auto errc = std::make_shared<common::Chan<common::Error>>(1);
    nmp::VersionReadReq second;
    // Gets a header of its own, because the first exchange's listener may still be registered when
    // this request is sent.
    nmp::fillNmpReq(second, 0, 1, 0);
    nmp::NmpMsg m2 = second.Msg();
    {
        // Leaving this scope joins both wait threads, so the outcomes can be read below without
        // waiting.
        Transceiver async;
        TxFn answer = [&](std::span<const std::uint8_t> b) {
            async.DispatchNmpRsp(answerTo(b, 5));
            return common::Ok();
        };
        ASSERT_TRUE(async.TxRxMgmtAsync(answer, msg_, 384, kBound, rspc, errc).Ok());
        ASSERT_TRUE(async.TxRxMgmtAsync(silent(), m2, 384, 1ms, rspc, errc).Ok());
    }
    auto got = rspc->TryPop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<nmp::VersionReadRsp>(*got)->Rc, 5);
    auto err = errc->TryPop();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->IsTimeout());
}

}  // namespace
}  // namespace mgmt
