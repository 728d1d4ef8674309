// The simulated device's answers, without a line: request bytes in, response bytes out.

#include <gtest/gtest.h>

#include "ampsim/Device.h"
#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/DeviceIdentity.h"

namespace ampsim {
namespace {

// Turns a request record into the plain bytes the device takes, filling the header from the record
// type's own op, group and id. It writes that header into the caller's object. A failed encoding
// is reported and yields empty bytes, since ASSERT cannot be used in a function that returns a
// value.
template <class Req>
Bytes encode(Req& req, std::uint8_t seq = 42) {
    req.SetHdr(nmp::NmpHdr{Req::kOp, 0, 0, Req::kGroup, seq, Req::kId});
    auto msg = req.Msg();
    auto b = nmp::EncodeNmpPlain(msg);
    EXPECT_TRUE(b.Ok());
    return b.Ok() ? *b : Bytes{};
}

/// The decoded answer of `dev` to `request`, or null when it sends none.
template <class Rsp>
std::shared_ptr<Rsp> ask(Device& dev, const Bytes& request, const Faults& faults = {}) {
    auto answer = dev.Answer(request, faults);
    // Silence is a legitimate result and raises no failure here; an undecodable answer or one of
    // another type does, though the caller gets null in those cases too.
    if (!answer) return nullptr;
    auto rsp = nmp::decodeRsp(*answer);
    EXPECT_TRUE(rsp.Ok()) << rsp.Err().Text();
    if (!rsp.Ok()) return nullptr;
    auto typed = std::dynamic_pointer_cast<Rsp>(*rsp);
    EXPECT_NE(typed, nullptr) << "answered with another record";
    return typed;
}

TEST(DeviceTest, AnswerCarriesTheRequestsSequenceAndResponseOp) {
    Device dev;
    nmp::VersionReadReq req;
    // 0x7E differs from encode's default of 42, so the check shows that the number is echoed from
    // this request.
    auto rsp = ask<nmp::VersionReadRsp>(dev, encode(req, 0x7E));
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->Hdr().Seq, 0x7E);
    EXPECT_EQ(rsp->Hdr().Op, 1);
    EXPECT_EQ(rsp->Version, nmserial::kDeviceIdentity);
    Faults wrong;
    wrong.WrongIdentity = true;
    EXPECT_EQ(ask<nmp::VersionReadRsp>(dev, encode(req), wrong)->Version, kWrongIdentity);
}

// The amount returned is the smaller of the asked length and what is left: at 4200 only 4328 -
// 4200 = 128 bytes remain.
TEST(DeviceTest, TuneReadsAreCutAtTheAskedLengthAndTheMemoryEnd) {
    struct Case {
        std::uint32_t address, len;
        std::int64_t rc;
        std::uint32_t got;
    };
    const Case cases[] = {
        {0, 200, 0, 200},
        {4200, 200, 0, 128},  // the last piece of the memory
        {100, 7, 0, 7},
        {kParamMemorySize, 200, 0, 0},  // at the end: no data, which ends a preset call
        {kParamMemorySize + 1, 200, kRcOutOfRange, 0},  // beyond it
    };
    Device dev;
    const auto memory = dev.WithState([](DeviceState& st) { return st.Memory; });
    for (const auto& c : cases) {
        nmp::TuneReadReq req;
        req.Address = c.address;
        req.Len = c.len;
        auto rsp = ask<nmp::TuneReadRsp>(dev, encode(req));
        ASSERT_NE(rsp, nullptr) << c.address;
        EXPECT_EQ(rsp->Rc, c.rc) << c.address;
        EXPECT_EQ(rsp->Max, kParamMemorySize) << c.address;
        // Data must be present even in a refused or empty answer; it then has zero length.
        ASSERT_TRUE(rsp->Data.has_value()) << c.address;
        ASSERT_EQ(rsp->Data->size(), c.got) << c.address;
        EXPECT_EQ(rsp->Len, c.got) << c.address;
        // Skipped for empty answers, because for the row beyond the end even forming the iterator
        // memory.begin() + address would be undefined.
        if (c.got > 0) {
            EXPECT_TRUE(
                std::equal(rsp->Data->begin(), rsp->Data->end(), memory.begin() + c.address))
                << c.address;
        }
    }
}

// The rows sit on both sides of the limit: 4 bytes at 4324 end exactly at 4328, while at 4325 they
// would run one byte over. An empty write is refused as well when its address lies beyond the end.
TEST(DeviceTest, TuneWritesThatDoNotFitChangeNothing) {
    struct Case {
        std::uint32_t address, len;
        std::size_t dataLen;
        std::int64_t rc;
    };
    const Case cases[] = {
        {kParamMemorySize - 4, 4, 4, 0},
        {kParamMemorySize - 3, 4, 4, kRcOutOfRange},
        {0, 5, 4, kRcOutOfRange},  // the length does not match the data
        {kParamMemorySize + 10, 0, 0, kRcOutOfRange},
    };
    for (const auto& c : cases) {
        // A new device per row, so the accepted write cannot leak into the next row's comparison.
        Device dev;
        const auto before = dev.WithState([](DeviceState& st) { return st.Memory; });
        nmp::TuneWriteReq req;
        req.Address = c.address;
        req.Len = c.len;
        req.Data = Bytes(c.dataLen, 0xAB);
        auto rsp = ask<nmp::TuneWriteRsp>(dev, encode(req));
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->Rc, c.rc) << c.address;
        const auto after = dev.WithState([](DeviceState& st) { return st.Memory; });
        if (c.rc != 0) {
            EXPECT_EQ(after, before) << c.address;
        } else {
            // Looks at the last four bytes only, which suits the single accepted row; another
            // accepted address would need its own check.
            EXPECT_EQ(Bytes(after.end() - 4, after.end()), Bytes(4, 0xAB));
        }
    }
}

// Every request of the message table has a handler now; what is not a request gets no answer.
TEST(DeviceTest, NonRequestsAreIgnored) {
    Device dev;
    nmp::VersionReadRsp notARequest;
    notARequest.SetHdr(nmp::NmpHdr{1, 0, 0, 1, 3, 0});
    auto msg = notARequest.Msg();
    // No faults are set, so the missing answer is due to the message itself: its header carries op
    // 1, that of a read response.
    EXPECT_FALSE(dev.Answer(*nmp::EncodeNmpPlain(msg), {}).has_value());
    EXPECT_FALSE(dev.Answer(Bytes{0, 0, 1}, {}).has_value()) << "a truncated header";
}

TEST(DeviceTest, RegisteredHandlerReplacesTheDefault) {
    Device dev;
    // The key must equal the op, group and id of MuteWriteReq. The handler's static_cast depends
    // on it, as it does not check the record's type.
    dev.Register(nmp::Ogi{2, 65, 8}, [](const nmp::NmpReq& req, DeviceState&, const Faults&) {
        auto rsp = std::make_shared<nmp::MuteWriteRsp>();
        rsp->Rc = static_cast<const nmp::MuteWriteReq&>(req).Mute == 1 ? 0 : 5;
        return rsp;
    });
    nmp::MuteWriteReq mute;
    mute.Mute = 1;
    // Two different inputs give two different codes, 0 and 5, which shows that the registered
    // handler ran and saw the decoded request.
    EXPECT_EQ(ask<nmp::MuteWriteRsp>(dev, encode(mute))->Rc, 0);
    mute.Mute = 2;
    EXPECT_EQ(ask<nmp::MuteWriteRsp>(dev, encode(mute))->Rc, 5);
}

}  // namespace
}  // namespace ampsim
