// The simulated amplifier's tuning requests: tune info, tune writes (recorded for tests, with
// a switch that refuses a chosen chunk), tune modes over the six presets, clip status and log
// level.
#include <algorithm>

#include "ampsim/Device.h"
#include "ampsim/Record.h"
#include "crc/Crc16.h"
#include "nmp/Records.h"

namespace ampsim {
namespace {

template <class Req, class Rsp, class Fn>
void on(Device& d, Fn fn) {
    d.Register(nmp::Ogi{Req::kOp, Req::kGroup, Req::kId},
               [fn](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                   // The response is returned even when fn leaves early, so fields fn has not set
                   // by then keep their initial values.
                   auto rsp = std::make_shared<Rsp>();
                   fn(static_cast<const Req&>(req), *rsp, st, f);
                   return rsp;
               });
}

// Preset modes of the tune mode write.
constexpr std::int32_t kCall = 0;
constexpr std::int32_t kStore = 1;
constexpr std::int32_t kDelete = 2;

// The 12-output memory is 3176 bytes long, the 16-output one 4328.
constexpr std::size_t kMemory12 = 3176;

bool inRange(std::int32_t preset) { return preset >= kFirstPreset && preset <= kLastPreset; }

}  // namespace

// Running this again after RegisterPresetHandlers would replace the tune mode handlers and drop
// the refusal switches put in front of them.
void RegisterTuneHandlers(Device& device) {
    on<nmp::TuneInfoReadReq, nmp::TuneInfoReadRsp>(
        device, [](const auto&, auto& rsp, DeviceState& st, const Faults&) {
            // The memory size alone decides the model: 3176 bytes report 16 inputs and 12 outputs,
            // any other size 22 and 16.
            const bool twelve = st.Memory.size() == kMemory12;
            rsp.Rc = 0;
            rsp.Input = twelve ? 16 : 22;
            rsp.Output = twelve ? 12 : 16;
            rsp.Biquad = 39;
            rsp.EQSize = static_cast<std::int32_t>(st.Memory.size());
        });

    on<nmp::TuneReadReq, nmp::TuneReadRsp>(
        device, [](const nmp::TuneReadReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            const auto size = static_cast<std::uint32_t>(st.Memory.size());
            rsp.Max = size;
            // Set before the checks, so that refused reads carry empty data rather than none.
            rsp.Data = std::vector<std::uint8_t>{};
            // A negative value turns the switch off. Only a read that starts exactly at the
            // address is refused: with 512, a read of 64 bytes from 480 passes.
            if (f.RefuseTuneReadAt >= 0 && req.Address == f.RefuseTuneReadAt) {
                rsp.Rc = f.RefuseTuneRc;
                return;
            }
            if (req.Address > size) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            // Reads past the end are shortened, not refused: in a memory of 4328 bytes, 256 bytes
            // from 4300 give 28, and a read from 4328 gives none with rc 0.
            const std::uint32_t n = std::min(req.Len, size - req.Address);
            auto first = st.Memory.begin() + static_cast<std::ptrdiff_t>(req.Address);
            rsp.Data = std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(n));
            rsp.Len = n;
            rsp.Rc = 0;
        });

    on<nmp::TuneWriteReq, nmp::TuneWriteRsp>(
        device, [](const nmp::TuneWriteReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            const std::size_t n = req.Data ? req.Data->size() : 0;
            // The switch is tested first, so the chosen chunk is refused even if its lengths are
            // wrong, and Memory stays unchanged.
            if (f.RefuseTuneWriteAt >= 0 && req.Address == f.RefuseTuneWriteAt) {
                rsp.Rc = f.RefuseTuneRc;
            } else if (req.Len != n || req.Address > st.Memory.size() ||
                       n > st.Memory.size() - req.Address) {
                rsp.Rc = kRcOutOfRange;
            } else {
                std::copy(req.Data->begin(), req.Data->end(),
                          st.Memory.begin() + static_cast<std::ptrdiff_t>(req.Address));
                rsp.Rc = 0;
            }
            // Comes after all branches, because the record needs the final rc; refused writes are
            // listed too.
            AppendBounded(st.Tune.Writes, TuneWriteRecord{req.Address, req.Len, req.Op, rsp.Rc});
        });

    on<nmp::TuneModeReadReq, nmp::TuneModeReadRsp>(
        device, [](const nmp::TuneModeReadReq& req, auto& rsp, DeviceState& st, const Faults&) {
            if (!inRange(req.Preset)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            const StoredPreset& p = st.Tune.Presets[static_cast<std::size_t>(req.Preset)];
            if (!p.Valid) {
                rsp.Rc = kRcEmptyPreset;
                return;
            }
            rsp.Rc = 0;
            rsp.Name = p.Name;
            // Computed from the stored copy at each read, so edits to the live memory do not show
            // until they are stored.
            rsp.Crc = crc::Crc16Xmodem(p.Memory);
        });

    on<nmp::TuneModeWriteReq, nmp::TuneModeWriteRsp>(
        device, [](const nmp::TuneModeWriteReq& req, auto& rsp, DeviceState& st, const Faults&) {
            // Recorded before the checks, so requests that this handler then rejects are listed as
            // well.
            AppendBounded(st.Tune.Modes, TuneModeRecord{req.Type, req.Preset, req.Name});
            if (!inRange(req.Preset) || req.Type < kCall || req.Type > kDelete) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            StoredPreset& p = st.Tune.Presets[static_cast<std::size_t>(req.Preset)];
            switch (req.Type) {
                case kCall:
                    if (!p.Valid) {
                        rsp.Rc = kRcEmptyPreset;
                        return;
                    }
                    // A copy: later tune writes change the live memory and leave the preset as it
                    // was.
                    st.Memory = p.Memory;
                    break;
                case kStore:
                    // Takes a snapshot of the live memory and overwrites whatever the preset held,
                    // valid or not.
                    p = StoredPreset{true, req.Name, st.Memory};
                    break;
                default:
                    // Reached only by kDelete, thanks to the range check above. Name and Memory
                    // stay, but reading and calling test Valid first.
                    p.Valid = false;
                    break;
            }
            rsp.Rc = 0;
        });

    on<nmp::TuneCliperReadReq, nmp::TuneCliperReadRsp>(
        device, [](const auto&, auto& rsp, DeviceState& st, const Faults&) {
            rsp.Rc = 0;
            rsp.Cliper = st.Tune.Cliper;
        });

    on<nmp::TuneLogWriteReq, nmp::TuneLogWriteRsp>(
        device, [](const nmp::TuneLogWriteReq& req, auto& rsp, DeviceState& st, const Faults&) {
            st.Tune.LogLevel = req.Level;
            rsp.Rc = 0;
        });
}

}  // namespace ampsim
