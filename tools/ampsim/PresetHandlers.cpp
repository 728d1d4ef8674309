// Presets and scenes of the simulated amplifier: preset read (name and checksum), call, store
// and delete, scene memory write and erase.
#include <algorithm>

#include "ampsim/Device.h"
#include "ampsim/PresetState.h"
#include "crc/Crc16.h"
#include "nmp/Records.h"

namespace ampsim {
namespace {

constexpr std::int32_t kPresetCount = 6;
constexpr std::uint8_t kSceneErased = 0xFF;

std::uint32_t checksum(const std::vector<std::uint8_t>& params) { return crc::Crc16Xmodem(params); }

/// A parameter memory that differs from the live one and from the other presets'.
std::vector<std::uint8_t> presetParams(int preset) {
    std::vector<std::uint8_t> p(kParamMemorySize);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>((i * 13 + static_cast<std::size_t>(preset) * 41 + i / 97) & 0xFF);
    return p;
}

StoredPreset stored(std::string name, int preset) {
    StoredPreset s;
    s.Valid = true;
    s.Name = std::move(name);
    s.Params = presetParams(preset);
    s.Crc = checksum(s.Params);
    return s;
}

bool refused(const Faults& f, std::int64_t rc, std::int32_t preset) {
    return rc != 0 && (f.RefusePresetNumber < 1 || f.RefusePresetNumber > kPresetCount ||
                       f.RefusePresetNumber == preset);
}

StoredPreset* slot(DeviceState& st, std::int32_t preset) {
    if (preset < 1 || preset > kPresetCount) return nullptr;
    return &st.Presets.Presets[static_cast<std::size_t>(preset - 1)];
}

template <class Req, class Rsp, class Fn>
void add(Device& d, Fn fn) {
    d.Register(nmp::Ogi{Req::kOp, Req::kGroup, Req::kId},
               [fn](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
                   auto rsp = std::make_shared<Rsp>();
                   fn(static_cast<const Req&>(req), *rsp, st, f);
                   return rsp;
               });
}

bool fits(std::uint32_t address, std::uint32_t len) {
    return address <= kSceneMemorySize && len <= kSceneMemorySize - address;
}

}  // namespace

PresetState::PresetState() : SceneMemory(kSceneMemorySize, kSceneErased) {
    Presets[0] = stored("\xD6\xF7\xB3\xA1\xBE\xB0", 1);  // 主场景
    Presets[1] = stored("Concert", 2);
    Presets[2] = stored("\xBB\xE1\xD2\xE9\xCA\xD2", 3);  // 会议室
    Presets[3] = stored("", 4);
    // Preset 5 holds nothing.
    std::string cut = "Backup-";
    for (int i = 0; i < 6; ++i) cut += "\xB1\xB8";  // 备
    cut += "\xB1";  // the first half of a seventh: 20 bytes
    Presets[5] = stored(cut, 6);
}

void RegisterPresetHandlers(Device& device) {
    add<nmp::TuneModeReadReq, nmp::TuneModeReadRsp>(
        device, [](const nmp::TuneModeReadReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            if (refused(f, f.PresetReadRc, req.Preset)) {
                rsp.Rc = f.PresetReadRc;
                return;
            }
            const StoredPreset* p = slot(st, req.Preset);
            if (p == nullptr) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            if (!p->Valid) {
                rsp.Rc = kRcPresetEmpty;
                return;
            }
            rsp.Rc = 0;
            rsp.Name = p->Name;
            rsp.Crc = p->Crc;
        });
    add<nmp::TuneModeWriteReq, nmp::TuneModeWriteRsp>(
        device, [](const nmp::TuneModeWriteReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            if (refused(f, f.PresetWriteRc, req.Preset)) {
                rsp.Rc = f.PresetWriteRc;
                return;
            }
            StoredPreset* p = slot(st, req.Preset);
            if (p == nullptr || req.Type < 0 || req.Type > 2) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            rsp.Rc = 0;
            switch (req.Type) {
                case 0:  // call: the preset becomes the live parameter set
                    if (!p->Valid) {
                        rsp.Rc = kRcPresetEmpty;
                        return;
                    }
                    st.Memory = p->Params;
                    return;
                case 1:  // store the live set under the name (the device keeps 20 bytes)
                    p->Valid = true;
                    p->Name = req.Name.substr(0, 20);
                    p->Params = st.Memory;
                    p->Crc = checksum(p->Params);
                    return;
                default:  // delete
                    *p = StoredPreset{};
                    return;
            }
        });
    add<nmp::SceneWriteReq, nmp::SceneWriteRsp>(
        device, [](const nmp::SceneWriteReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            if (f.SceneWriteRc != 0) {
                rsp.Rc = f.SceneWriteRc;
                return;
            }
            const std::size_t n = req.Data ? req.Data->size() : 0;
            const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(n, req.Len));
            if (!fits(req.Address, len)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            if (len > 0)
                std::copy_n(req.Data->begin(), len,
                            st.Presets.SceneMemory.begin() + static_cast<std::ptrdiff_t>(req.Address));
            ++st.Presets.SceneWrites;
            rsp.Rc = 0;
        });
    add<nmp::SceneEraseReq, nmp::SceneEraseRsp>(
        device, [](const nmp::SceneEraseReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            if (f.SceneEraseRc != 0) {
                rsp.Rc = f.SceneEraseRc;
                return;
            }
            if (!fits(req.Address, req.Len)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            std::fill_n(st.Presets.SceneMemory.begin() + static_cast<std::ptrdiff_t>(req.Address),
                        req.Len, kSceneErased);
            ++st.Presets.SceneErases;
            rsp.Rc = 0;
        });
}

}  // namespace ampsim
