/*
 * Tests how responses reach a waiting caller. A listener is registered under a sequence number,
 * Dispatch decodes the bytes and hands the record to the listener of that number, and Wait picks
 * it up. One thread does both here, so a response is dispatched first and then fetched with a
 * deadline of now. Dispatch returns false for what it could not deliver.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nmp/Codec.h"
#include "nmp/Dispatcher.h"
#include "nmxutil/Console.h"

namespace nmp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

class DispatcherTest : public ::testing::Test {
protected:
    // Console text is collected in console_ for the whole test; the destructor restores the
    // previous sink before the string it writes to is gone.
    DispatcherTest() {
        prev_ = nmxutil::SetConsoleSink([this](std::string_view s) { console_ += s; });
    }
    ~DispatcherTest() override { nmxutil::SetConsoleSink(std::move(prev_)); }

    // Encodes a reset write response under a header of the caller's choice. The defaults, group 65
    // and id 9, belong to that record; id 77, used below, leads to no known record.
    static Bytes rspBytes(std::uint8_t seq, std::int64_t rc, std::uint16_t group = 65,
                          std::uint8_t id = 9) {
        ResetWriteRsp r;
        r.Rc = rc;
        r.SetHdr(NmpHdr{.Op = NMP_OP_WRITE_RSP, .Group = group, .Seq = seq, .Id = id});
        NmpMsg m = r.Msg();
        return EncodeNmpPlain(m).Value();
    }

    static std::int64_t rcOf(const NmpRspPtr& r) {
        return std::dynamic_pointer_cast<ResetWriteRsp>(r)->Rc;
    }

    Dispatcher d_;
    std::string console_;

private:
    nmxutil::ConsoleSink prev_;
};

TEST_F(DispatcherTest, ResponseReachesTheListenerOfItsSequenceNumber) {
    auto l4 = d_.AddListener(4);
    auto l5 = d_.AddListener(5);
    ASSERT_TRUE(l4.Ok() && l5.Ok());
    EXPECT_TRUE(d_.Dispatch(rspBytes(5, 17)));
    auto got = (*l5)->Wait(Listener::Clock::now());
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->Ok());
    EXPECT_EQ(rcOf(**got), 17);
    EXPECT_FALSE((*l4)->Wait(Listener::Clock::now()).has_value());
    // The whole message in decimal: length 5, group 65, sequence number 5 and id 9 in the header,
    // then the map head 161, the key 98 114 99 ("rc") and the value 17.
    EXPECT_NE(console_.find("nmp dispatch: [3 0 5 0 65 0 5 9 161 98 114 99 17]\n"),
              std::string::npos);
}

TEST_F(DispatcherTest, PasswordResponseIsRedactedOnTheConsole) {
    PasswordReadRsp r;
    r.Data = Bytes{'p', 'w', '1'};
    r.SetHdr(NmpHdr{.Op = NMP_OP_READ_RSP, .Group = NMP_GROUP_PASSWORD, .Seq = 3, .Id = 2});
    NmpMsg m = r.Msg();
    auto l = d_.AddListener(3).Value();
    EXPECT_TRUE(d_.Dispatch(EncodeNmpPlain(m).Value()));
    EXPECT_NE(console_.find("nmp dispatch: <redacted>\n"), std::string::npos) << console_;
    EXPECT_EQ(console_.find("112 119 49"), std::string::npos) << console_;
}

TEST_F(DispatcherTest, DuplicateListenerIsRefused) {
    ASSERT_TRUE(d_.AddListener(200).Ok());
    auto again = d_.AddListener(200);
    ASSERT_FALSE(again.Ok());
    EXPECT_EQ(again.Err().Text(), "Duplicate NMP listener; seq=200");
    EXPECT_EQ(d_.ListenerCount(), 1u);
}

// The listener keeps the first response, so a repeated one neither replaces it nor counts as
// delivered.
TEST_F(DispatcherTest, SecondResponseForTheSameNumberIsDropped) {
    auto l = d_.AddListener(9).Value();
    EXPECT_TRUE(d_.Dispatch(rspBytes(9, 1)));
    EXPECT_FALSE(d_.Dispatch(rspBytes(9, 2)));
    auto got = l->Wait(Listener::Clock::now());
    ASSERT_TRUE(got && got->Ok());
    EXPECT_EQ(rcOf(**got), 1);
}

TEST_F(DispatcherTest, WhatIsNotDeliveredReturnsFalse) {
    struct Case {
        const char* name;
        Bytes msg;
        const char* console;  // expected in the console output, or nullptr
    };
    const Case cases[] = {
        {"nobody waits", rspBytes(33, 0), nullptr},
        {"listener removed after a time-out", rspBytes(34, 0), nullptr},
        {"request, not a response", Bytes{0, 0, 1, 0, 1, 0, 34, 0, 0xA0}, nullptr},
        {"does not decode", Bytes{3, 0, 1, 0, 65, 0, 34, 9, 0x01},
         "Failure decoding NMP rsp: Invalid response: cbor: body is not a map\n package=\n "
         "00000000  03 00 01 00 41 00 22 09  01"},
        {"unknown record", rspBytes(34, 0, 65, 77), "Unrecognized NMP op+group+id: 3, 65, 77"},
    };
    // Number 34 is registered and removed again, so the valid response to it below finds nobody,
    // as after a time-out.
    auto l34 = d_.AddListener(34).Value();
    d_.RemoveListener(34);
    EXPECT_TRUE(l34->Closed());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        EXPECT_FALSE(d_.Dispatch(c.msg));
        if (c.console != nullptr) {
            EXPECT_NE(console_.find(c.console), std::string::npos) << console_;
        }
    }
    EXPECT_EQ(d_.ListenerCount(), 0u);
    EXPECT_EQ(d_.RemoveListener(34), nullptr);
}

// A listener takes one outcome: the second error is refused and the first stays. After Close, a
// delivery is refused and Wait gives nothing.
TEST_F(DispatcherTest, ListenerWaitOutcomes) {
    Listener l;
    EXPECT_FALSE(l.Wait(Listener::Clock::now() + 1ms).has_value());
    EXPECT_TRUE(l.DeliverErr(common::Error("link lost")));
    EXPECT_FALSE(l.DeliverErr(common::Error("second")));
    auto e = l.Wait(Listener::Clock::now());
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(e->Ok());
    EXPECT_EQ(e->Err().Text(), "link lost");
    l.Close();
    EXPECT_FALSE(l.DeliverRsp(std::make_shared<ResetWriteRsp>()));
    EXPECT_FALSE(l.Wait(Listener::Clock::now()).has_value());
}

TEST_F(DispatcherTest, DeviceLogPayloadStartsAtByte14) {
    struct Case {
        std::size_t size;
        std::size_t payload;
        bool ok;
    };
    // The first 14 bytes, header included, are not payload, so 20 bytes leave 6. Frames of 14 and
    // 8 bytes succeed with an empty payload, while 7 bytes are too few for the header.
    const Case cases[] = {{20, 6, true}, {14, 0, true}, {8, 0, true}, {7, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes frame(c.size);
        // Each byte holds its own index, so a first payload byte of 14 proves the offset.
        for (std::size_t i = 0; i < c.size; ++i) frame[i] = static_cast<std::uint8_t>(i);
        auto p = d_.ProcessDltReq(frame);
        ASSERT_EQ(p.Ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(p.Err().Text(), "Mgmt request buffer too small 7 bytes");
            continue;
        }
        ASSERT_EQ(p->size(), c.payload);
        if (c.payload > 0) {
            EXPECT_EQ(p->front(), 14);
        }
    }
}

}  // namespace
}  // namespace nmp
