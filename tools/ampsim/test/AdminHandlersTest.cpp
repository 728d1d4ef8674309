// The simulated device's password, mute, reset and image answers, without a line.

#include <gtest/gtest.h>

#include <thread>

#include "ampsim/Device.h"
#include "nmp/Codec.h"
#include "nmp/Records.h"

namespace ampsim {
namespace {

using namespace std::chrono_literals;

// Fills the header from the request type's own op, group and id constants, so a test sets only the
// payload. EXPECT does not end the function, hence the empty result on failure.
template <class Req>
Bytes encode(Req& req) {
    req.SetHdr(nmp::NmpHdr{Req::kOp, 0, 0, Req::kGroup, 1, Req::kId});
    auto msg = req.Msg();
    auto b = nmp::EncodeNmpPlain(msg);
    EXPECT_TRUE(b.Ok());
    return b.Ok() ? *b : Bytes{};
}

// Sends a request through the codec in both directions. The result is null when the device gives
// no answer, when the answer does not decode, or when it decodes to a type other than Rsp.
template <class Rsp, class Req>
std::shared_ptr<Rsp> ask(Device& dev, Req req, const Faults& faults = {}) {
    auto answer = dev.Answer(encode(req), faults);
    if (!answer) return nullptr;
    auto rsp = nmp::decodeRsp(*answer);
    if (!rsp.Ok()) return nullptr;
    return std::dynamic_pointer_cast<Rsp>(*rsp);
}

// Each test gets a fresh device. The helpers dereference the response without a check, so they
// suit only requests that are answered with the expected type.
class AdminHandlersTest : public ::testing::Test {
protected:
    Device dev_;

    void SetUp() override {
        // With no delay a test can switch mode and go on with the next request at once, without
        // sleeping.
        dev_.WithState([](DeviceState& st) { st.Admin.RestartDelay = 0ms; });
    }
    std::int64_t setMode(std::int64_t mode, const Faults& f = {}) {
        nmp::ImageSessionWriteReq w;
        w.Session = mode;
        return ask<nmp::ImageSessionWriteRsp>(dev_, w, f)->Rc;
    }
    std::int64_t mode() {
        return ask<nmp::ImageSessionReadRsp>(dev_, nmp::ImageSessionReadReq{})->Session;
    }
    std::int64_t erase(std::uint32_t addr, std::uint32_t len, const Faults& f = {}) {
        nmp::ImageEraseWriteReq e;
        e.Address = addr;
        e.Len = len;
        return ask<nmp::ImageEraseWriteRsp>(dev_, e, f)->Rc;
    }
    // `addr` and `len` describe the whole image, while `off` places this chunk within it: offset 4
    // of an image at `a` writes from a + 4.
    std::int64_t write(std::uint32_t addr, std::uint32_t len, std::uint32_t off, Bytes data,
                       const Faults& f = {}) {
        nmp::ImageDataWriteReq w;
        w.Address = addr;
        w.Len = len;
        w.Off = off;
        w.Data = std::move(data);
        return ask<nmp::ImageDataWriteRsp>(dev_, w, f)->Rc;
    }
};

TEST_F(AdminHandlersTest, ModeSwitchTakesEffectAfterTheRestartDelay) {
    dev_.WithState([](DeviceState& st) { st.Admin.RestartDelay = 10s; });
    EXPECT_EQ(setMode(kModeBootLoader), 0);
    EXPECT_EQ(mode(), kModeApplication);  // still restarting
    // Moving the switch time to now makes the pending restart due without waiting out the 10
    // seconds.
    dev_.WithState([](DeviceState& st) { st.Admin.SwitchAt = std::chrono::steady_clock::now(); });
    EXPECT_EQ(mode(), kModeBootLoader);

    Faults stay;
    stay.StayInMode = true;
    // The switch is accepted with rc 0 although the mode stays, so only reading the mode back
    // reveals it.
    EXPECT_EQ(setMode(kModeApplication, stay), 0);
    EXPECT_EQ(mode(), kModeBootLoader);
    Faults refuse;
    refuse.RefuseModeSwitch = true;
    EXPECT_EQ(setMode(kModeApplication, refuse), kRcRefused);
    EXPECT_EQ(setMode(3), kRcOutOfRange);
}

TEST_F(AdminHandlersTest, FlashIsWrittenOnlyInTheBootLoaderAndOnlyWhereErased) {
    const std::uint32_t a = kFlashBase + 0x100;
    EXPECT_EQ(erase(a, 8), kRcWrongMode);
    ASSERT_EQ(setMode(kModeBootLoader), 0);
    EXPECT_EQ(write(a, 8, 0, {1, 2, 3, 4}), kRcNotErased);  // the old firmware is there
    ASSERT_EQ(erase(a, 8), 0);
    EXPECT_EQ(write(a, 8, 0, {1, 2, 3, 4}), 0);
    EXPECT_EQ(write(a, 8, 4, {5, 6, 7, 8}), 0);
    // Offset 2 lies in the first chunk, which filled bytes 0 to 3.
    EXPECT_EQ(write(a, 8, 2, {9}), kRcNotErased);         // written since the erase
    // Three bytes from offset 6 end at 9, past the length of 8. Those bytes are also already
    // written, so the range check has to come before the erased check.
    EXPECT_EQ(write(a, 8, 6, {9, 9, 9}), kRcOutOfRange);  // past the image length
    // Starts 4 bytes before the end of the flash, so an erase of 8 runs 4 bytes over.
    EXPECT_EQ(erase(kFlashBase + kFlashSize - 4, 8), kRcOutOfRange);

    nmp::ImageDataReadReq r;
    r.Address = a;
    // Two bytes more than the image, to look past the end of the erased range.
    r.Len = 10;
    auto got = ask<nmp::ImageDataReadRsp>(dev_, r);
    ASSERT_TRUE(got && got->Data);
    EXPECT_EQ(Bytes(got->Data->begin(), got->Data->begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_NE((*got->Data)[8], 0xFF);  // beyond the erased range: the old firmware

    nmp::ImageActiveWriteReq act;
    act.Address = a;
    act.Len = 8;
    act.Crc = 0;
    EXPECT_EQ(ask<nmp::ImageActiveWriteRsp>(dev_, act)->Rc, kRcBadCrc);
}

TEST_F(AdminHandlersTest, RefusesTheChosenChunkAfterAnErase) {
    ASSERT_EQ(setMode(kModeBootLoader), 0);
    ASSERT_EQ(erase(kFlashBase, 16), 0);
    Faults f;
    f.RefuseChunk = 2;
    EXPECT_EQ(write(kFlashBase, 16, 0, {1}, f), 0);
    EXPECT_EQ(write(kFlashBase, 16, 1, {2}, f), kRcRefused);
    // The refused write counted as the second, so this one is the third and passes, even though
    // byte 1 was never stored.
    EXPECT_EQ(write(kFlashBase, 16, 2, {3}, f), 0);
    f.RefuseErase = true;
    EXPECT_EQ(erase(kFlashBase, 16, f), kRcRefused);
}

TEST_F(AdminHandlersTest, PasswordAreaKeepsWhatWasWrittenUntilErased) {
    nmp::PasswordWriteReq w;
    w.Address = 4;
    w.Len = 16;
    w.Data = Bytes{'p', 'w'};
    EXPECT_EQ(ask<nmp::PasswordWriteRsp>(dev_, w)->Rc, 0);
    nmp::PasswordReadReq r;
    r.Address = 3;
    r.Len = 4;
    // Reading 4 bytes from address 3 covers one byte on either side of "pw" at 4 and 5. Byte 6 is
    // still 0xFF, so a write stores just the data it carries, not the 16 bytes of its Len.
    EXPECT_EQ(*ask<nmp::PasswordReadRsp>(dev_, r)->Data, (Bytes{0xFF, 'p', 'w', 0xFF}));
    nmp::PasswordEraseReq e;
    e.Address = 0;
    e.Len = kPasswordAreaSize;
    EXPECT_EQ(ask<nmp::PasswordEraseRsp>(dev_, e)->Rc, 0);
    EXPECT_EQ(*ask<nmp::PasswordReadRsp>(dev_, r)->Data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The address is still 3, so a read of the full area size ends 3 bytes past the area.
    r.Len = kPasswordAreaSize;
    EXPECT_EQ(ask<nmp::PasswordReadRsp>(dev_, r)->Rc, kRcOutOfRange);
    Faults f;
    f.AdminRc = 9;
    EXPECT_EQ(ask<nmp::PasswordWriteRsp>(dev_, w, f)->Rc, 9);
}
}  // namespace
}  // namespace ampsim
