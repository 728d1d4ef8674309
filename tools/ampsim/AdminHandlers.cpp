// The simulated amplifier's administration and firmware image requests: the password area,
// mute, reset, the two image modes, the flash with erase, chunked writes, reads and activation.
#include <algorithm>

#include "ampsim/AdminState.h"
#include "ampsim/Device.h"
#include "crc/Crc16.h"
#include "nmp/Records.h"

namespace ampsim {
namespace {

// An erase held by a test never keeps the device busy longer than this.
constexpr std::chrono::milliseconds kHoldBound{10000};
// The most one data read returns, so that an answer always fits a frame.
constexpr std::uint32_t kMaxRead = 256;

// Registers `fn` under the operation, group and id that `Req` declares. The wrapper makes an empty
// `Rsp`, lets `fn` fill it in and returns it, so a refusal is an ordinary answer with a non-zero
// `Rc`, not a missing one. `fn` sees only the admin part of the state.
template <class Req, class Rsp, class Fn>
void handle(Device& d, Fn fn) {
    d.Register(nmp::Ogi{Req::kOp, Req::kGroup, Req::kId},
               [fn](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                   auto rsp = std::make_shared<Rsp>();
                   // The cast is unchecked: it relies on requests with this operation, group and
                   // id being decoded as `Req`.
                   fn(static_cast<const Req&>(req), *rsp, st.Admin, f);
                   return rsp;
               });
}

// The same with the whole device state, for requests that touch more than the admin part.
template <class Req, class Rsp, class Fn>
void handleDevice(Device& d, Fn fn) {
    d.Register(nmp::Ogi{Req::kOp, Req::kGroup, Req::kId},
               [fn](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                   auto rsp = std::make_shared<Rsp>();
                   fn(static_cast<const Req&>(req), *rsp, st, f);
                   return rsp;
               });
}

// True when [address, address + length) lies inside an area of `size` bytes at `base`.
bool inside(std::uint32_t address, std::uint64_t length, std::uint32_t base, std::uint32_t size) {
    // The first test keeps the subtraction from wrapping below zero, and the 64-bit sum keeps a
    // long length from wrapping past the end: with base 0, address 0xFFFFFFFF and length 2 give
    // 0x100000001, not 1. A zero length passes even at the very end of the area.
    return address >= base && std::uint64_t{address} - base + length <= size;
}

std::size_t dataSize(const nmp::ByteField& data) { return data ? data->size() : 0; }

void registerPassword(Device& d) {
    handle<nmp::PasswordWriteReq, nmp::PasswordWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            // The bytes that arrived decide the range; the request's `Len` is only an upper limit
            // on them.
            const std::size_t n = dataSize(req.Data);
            if (f.AdminRc != 0) {
                rsp.Rc = f.AdminRc;
            } else if (!inside(req.Address, n, 0, kPasswordAreaSize) || n > req.Len) {
                rsp.Rc = kRcOutOfRange;
            } else {
                std::copy_n(req.Data->begin(), n, st.Password.begin() + req.Address);
                rsp.Rc = 0;
            }
        });
    handle<nmp::PasswordReadReq, nmp::PasswordReadRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            // An injected fault wins over the range check, and both failures answer with an empty
            // but present data field.
            if (f.AdminRc != 0) {
                rsp.Rc = f.AdminRc;
                rsp.Data = std::vector<std::uint8_t>{};
            } else if (!inside(req.Address, req.Len, 0, kPasswordAreaSize)) {
                rsp.Rc = kRcOutOfRange;
                rsp.Data = std::vector<std::uint8_t>{};
            } else {
                auto first = st.Password.begin() + req.Address;
                rsp.Data = std::vector<std::uint8_t>(first, first + req.Len);
                rsp.Rc = 0;
            }
        });
    handle<nmp::PasswordEraseReq, nmp::PasswordEraseRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            if (f.AdminRc != 0) {
                rsp.Rc = f.AdminRc;
            } else if (!inside(req.Address, req.Len, 0, kPasswordAreaSize)) {
                rsp.Rc = kRcOutOfRange;
            } else {
                // 0xFF is also what the constructor fills the area with, so an erased range reads
                // like a new device's.
                std::fill_n(st.Password.begin() + req.Address, req.Len, std::uint8_t{0xFF});
                rsp.Rc = 0;
            }
        });
}

void registerMuteReset(Device& d) {
    handle<nmp::MuteWriteReq, nmp::MuteWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            rsp.Rc = f.AdminRc;
            if (f.AdminRc == 0) st.Mute = req.Mute;
        });
    handle<nmp::ResetWriteReq, nmp::ResetWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            rsp.Rc = f.AdminRc;
            // A failed reset leaves the counter, the last reset value and the mute as they were.
            if (f.AdminRc != 0) return;
            st.LastReset = req.Reset;
            ++st.Resets;
            st.Mute = 0;  // a restarted amplifier plays again
        });
}

void registerImage(Device& d) {
    handle<nmp::ImageSessionReadReq, nmp::ImageSessionReadRsp>(
        d, [](const auto&, auto& rsp, AdminState& st, const Faults&) {
            rsp.Session = st.CurrentMode();
            rsp.Rc = 0;
        });
    handle<nmp::ImageSessionWriteReq, nmp::ImageSessionWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            if (f.RefuseModeSwitch) {
                rsp.Rc = kRcRefused;
                return;
            }
            if (req.Session != kModeApplication && req.Session != kModeBootLoader) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            // The answer reports success at once, while the mode changes only when `RestartDelay`
            // has passed. With a delay of 50 ms, a session read 10 ms later still gives the old
            // mode, so a host has to poll.
            rsp.Rc = 0;
            // Read before `PendingMode` is overwritten, because the call also completes an earlier
            // switch that has fallen due. Under `StayInMode` the current mode becomes the pending
            // one, so the request is accepted but nothing changes.
            const int now = st.CurrentMode();
            st.PendingMode = f.StayInMode ? now : static_cast<int>(req.Session);
            st.SwitchAt = std::chrono::steady_clock::now() + st.RestartDelay;
        });
    handleDevice<nmp::ImageEraseWriteReq, nmp::ImageEraseWriteRsp>(
        d, [](const auto& req, auto& rsp, DeviceState& dev, const Faults& f) {
            AdminState& st = dev.Admin;
            // The wait comes before the mode check, so a switch that falls due during the hold
            // counts.
            if (st.EraseHold) st.EraseHold->Wait(kHoldBound);
            if (f.RefuseErase) {
                rsp.Rc = kRcRefused;
            } else if (st.CurrentMode() != kModeBootLoader) {
                rsp.Rc = kRcWrongMode;
            } else if (!inside(req.Address, req.Len, kFlashBase, kFlashSize)) {
                rsp.Rc = kRcOutOfRange;
            } else {
                const std::size_t from = req.Address - kFlashBase;
                std::fill_n(st.Flash.begin() + static_cast<std::ptrdiff_t>(from), req.Len,
                            std::uint8_t{0xFF});
                std::fill_n(st.Erased.begin() + static_cast<std::ptrdiff_t>(from), req.Len, true);
                // Chunk numbers restart with each accepted erase, which is what `RefuseChunk`
                // counts from.
                st.DataWrites = 0;
                ++st.Erases;
                // The new firmware starts with its default parameters, as a real update does:
                // the live tuning is lost unless the host writes it back.
                std::fill(dev.Memory.begin(), dev.Memory.end(), std::uint8_t{0});
                rsp.Rc = 0;
            }
        });
    handle<nmp::ImageDataWriteReq, nmp::ImageDataWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults& f) {
            const std::size_t n = dataSize(req.Data);
            // Counted before any check, so refused chunks have a number too. With `RefuseChunk` 3
            // the third write after an erase is refused, and sending it again makes it the fourth,
            // which goes on to the normal checks.
            ++st.DataWrites;
            if (f.RefuseChunk > 0 && st.DataWrites == f.RefuseChunk) {
                rsp.Rc = kRcRefused;
                return;
            }
            if (st.CurrentMode() != kModeBootLoader) {
                rsp.Rc = kRcWrongMode;
                return;
            }
            // Added in 64 bits so that a sum past the 32-bit range is caught below, before the
            // cast could cut it down to a valid address.
            const std::uint64_t at = std::uint64_t{req.Address} + req.Off;
            // `Len` bounds offset plus chunk, not the chunk alone: with `Len` 600 and offset 512,
            // 88 bytes fit and 89 do not.
            if (std::uint64_t{req.Off} + n > req.Len || at > 0xFFFFFFFFu ||
                !inside(static_cast<std::uint32_t>(at), n, kFlashBase, kFlashSize)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            const auto from = static_cast<std::ptrdiff_t>(at - kFlashBase);
            // Like real flash, a byte takes one write per erase. A single used byte refuses the
            // whole chunk before anything is copied.
            if (!std::all_of(st.Erased.begin() + from,
                             st.Erased.begin() + from + static_cast<std::ptrdiff_t>(n),
                             [](bool e) { return e; })) {
                rsp.Rc = kRcNotErased;
                return;
            }
            std::copy(req.Data->begin(), req.Data->end(), st.Flash.begin() + from);
            // Marks the bytes as used, so repeating an accepted chunk without a new erase gives
            // `kRcNotErased`.
            std::fill_n(st.Erased.begin() + from, n, false);
            rsp.Rc = 0;
        });
    handle<nmp::ImageDataReadReq, nmp::ImageDataReadRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults&) {
            const std::uint64_t at = std::uint64_t{req.Address} + req.Off;
            if (at > 0xFFFFFFFFu ||
                !inside(static_cast<std::uint32_t>(at), req.Len, kFlashBase, kFlashSize)) {
                rsp.Rc = kRcOutOfRange;
                rsp.Data = std::vector<std::uint8_t>{};
                return;
            }
            // The range check covers the full `Len`, but the answer is cut to `kMaxRead`: a
            // request for 1000 bytes returns 256, and the host must ask again with a higher
            // offset. Reads work in either mode.
            rsp.Data = st.FlashBytes(static_cast<std::uint32_t>(at), std::min(req.Len, kMaxRead));
            rsp.Rc = 0;
        });
    handle<nmp::ImageActiveWriteReq, nmp::ImageActiveWriteRsp>(
        d, [](const auto& req, auto& rsp, AdminState& st, const Faults&) {
            if (!inside(req.Address, req.Len, kFlashBase, kFlashSize)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            // The checksum is taken over what the flash holds now, not over what was sent. The
            // range check above ensures that `FlashBytes` does not shorten the span. A mismatch
            // leaves the active image unchanged.
            const auto bytes = st.FlashBytes(req.Address, req.Len);
            if (crc::Crc16Xmodem(bytes) != req.Crc) {
                rsp.Rc = kRcBadCrc;
                return;
            }
            ++st.Activations;
            st.ActiveAddress = req.Address;
            st.ActiveLength = req.Len;
            rsp.Rc = 0;
        });
}

}  // namespace

// No byte starts as erased, so a data write needs an erase first. In the fill, `i * 13` alone
// would repeat in every 4096-byte block; adding `i / 4096` sets the blocks apart, so that byte 0
// is 0 and byte 4096 is 1.
AdminState::AdminState()
    : Password(kPasswordAreaSize, 0xFF), Flash(kFlashSize), Erased(kFlashSize, false) {
    // The firmware already in the device: a recognisable fill, not erased.
    for (std::size_t i = 0; i < Flash.size(); ++i)
        Flash[i] = static_cast<std::uint8_t>((i * 13 + i / 4096) & 0xFF);
}

// No timer runs: a due switch takes effect when somebody asks. Code that needs the mode must call
// this, since `Mode` itself may be out of date.
int AdminState::CurrentMode() {
    if (PendingMode != Mode && std::chrono::steady_clock::now() >= SwitchAt) Mode = PendingMode;
    return Mode;
}

// Clips instead of failing: a start outside the flash gives an empty result, and a length past the
// end gives only the bytes up to it. Callers that need the exact length must check the range
// first.
std::vector<std::uint8_t> AdminState::FlashBytes(std::uint32_t address,
                                                 std::uint32_t length) const {
    if (address < kFlashBase || address - kFlashBase >= kFlashSize) return {};
    const std::size_t from = address - kFlashBase;
    const std::size_t n = std::min<std::size_t>(length, kFlashSize - from);
    return {Flash.begin() + static_cast<std::ptrdiff_t>(from),
            Flash.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

void RegisterAdminHandlers(Device& d) {
    registerPassword(d);
    registerMuteReset(d);
    registerImage(d);
}

}  // namespace ampsim
