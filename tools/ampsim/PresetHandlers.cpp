// Presets and scenes of the simulated amplifier: the six presets it starts with (GB18030 names),
// refusals of preset reads and writes with a chosen rc, scene memory write and erase.
#include <algorithm>

#include "ampsim/Device.h"
#include "ampsim/PresetState.h"
#include "nmp/Records.h"

namespace ampsim {
namespace {

constexpr std::uint8_t kSceneErased = 0xFF;

/// A parameter memory that differs from the live one and from the other presets'.
std::vector<std::uint8_t> presetParams(std::size_t size, int preset) {
    std::vector<std::uint8_t> p(size);
    // Each preset number shifts the pattern by 41: the first byte is 41 for preset 1 and 82 for
    // preset 2, while the live memory starts with 7.
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>((i * 13 + static_cast<std::size_t>(preset) * 41 + i / 97) &
                                         0xFF);
    return p;
}

// The seeds cover the cases a host must handle: names in Chinese and in ASCII, a valid preset with
// an empty name, an unused preset and a name cut within a character. Valid presets take the size
// the live memory has at this moment.
void seedPresets(DeviceState& st) {
    std::string cut = "Backup-";
    for (int i = 0; i < 6; ++i) cut += "\xB1\xB8";  // 备
    cut += "\xB1";                                  // the first half of a seventh: 20 bytes
    const std::pair<bool, std::string> seeds[] = {
        {true, "\xD6\xF7\xB3\xA1\xBE\xB0"},  // 主场景
        {true, "Concert"},
        {true, "\xBB\xE1\xD2\xE9\xCA\xD2"},  // 会议室
        {true, ""},
        {false, ""},
        {true, cut},
    };
    for (int n = kFirstPreset; n <= kLastPreset; ++n) {
        // The seeds count from 0 but Presets is indexed by the preset number itself, so the range
        // from kFirstPreset to kLastPreset must not exceed the six seeds.
        const auto& [valid, name] = seeds[n - kFirstPreset];
        StoredPreset& p = st.Tune.Presets[static_cast<std::size_t>(n)];
        p.Valid = valid;
        p.Name = valid ? name : std::string();
        p.Memory = valid ? presetParams(st.Memory.size(), n) : std::vector<std::uint8_t>{};
    }
}

// An rc of 0 turns the switch off. Otherwise a RefusePresetNumber within the preset range refuses
// that preset alone, and one outside it refuses every preset.
bool refused(const Faults& f, std::int64_t rc, std::int32_t preset) {
    return rc != 0 && (f.RefusePresetNumber < kFirstPreset || f.RefusePresetNumber > kLastPreset ||
                       f.RefusePresetNumber == preset);
}

/// Puts the refusal switch `rcOf` in front of the handler registered for Req.
template <class Req, class Rsp, class RcOf>
void refusable(Device& d, RcOf rcOf) {
    const nmp::Ogi key{Req::kOp, Req::kGroup, Req::kId};
    // The handler is looked up once, now, so it must already be registered; one registered later
    // under this key would replace the wrapper and its switch.
    Device::Handler inner = d.Find(key);
    d.Register(
        key,
        [inner, rcOf](const nmp::NmpReq& req, DeviceState& st, const Faults& f) -> nmp::NmpRspPtr {
            const auto& typed = static_cast<const Req&>(req);
            // A refused request never reaches inner, so it changes no preset and leaves no entry
            // in Tune.Modes.
            if (refused(f, rcOf(f), typed.Preset) || !inner) {
                auto rsp = std::make_shared<Rsp>();
                rsp->Rc = inner ? rcOf(f) : kRcNotSupported;
                return rsp;
            }
            return inner(req, st, f);
        });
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
    // Comparing with the room left avoids a wrapping sum: address 16 plus len 0xFFFFFFFF would
    // give 15 in 32 bits and seem to fit.
    return address <= kSceneMemorySize && len <= kSceneMemorySize - address;
}

}  // namespace

void RegisterPresetHandlers(Device& device) {
    device.WithState([](DeviceState& st) { seedPresets(st); });
    refusable<nmp::TuneModeReadReq, nmp::TuneModeReadRsp>(
        device, [](const Faults& f) { return f.PresetReadRc; });
    refusable<nmp::TuneModeWriteReq, nmp::TuneModeWriteRsp>(
        device, [](const Faults& f) { return f.PresetWriteRc; });

    add<nmp::SceneWriteReq, nmp::SceneWriteRsp>(device, [](const nmp::SceneWriteReq& req, auto& rsp,
                                                           DeviceState& st, const Faults& f) {
        if (f.SceneWriteRc != 0) {
            rsp.Rc = f.SceneWriteRc;
            return;
        }
        const std::size_t n = req.Data ? req.Data->size() : 0;
        // The shorter of the two lengths counts: 10 bytes of data with Len 8 store 8, and missing
        // data stores none.
        const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(n, req.Len));
        if (!fits(req.Address, len)) {
            rsp.Rc = kRcOutOfRange;
            return;
        }
        if (len > 0)
            std::copy_n(req.Data->begin(), len,
                        st.Scene.SceneMemory.begin() + static_cast<std::ptrdiff_t>(req.Address));
        // Only accepted writes are counted, including one of zero bytes.
        ++st.Scene.SceneWrites;
        rsp.Rc = 0;
    });
    add<nmp::SceneEraseReq, nmp::SceneEraseRsp>(
        device, [](const nmp::SceneEraseReq& req, auto& rsp, DeviceState& st, const Faults& f) {
            if (f.SceneEraseRc != 0) {
                rsp.Rc = f.SceneEraseRc;
                return;
            }
            // Len comes straight from the request, so this check is what keeps the fill inside
            // SceneMemory.
            if (!fits(req.Address, req.Len)) {
                rsp.Rc = kRcOutOfRange;
                return;
            }
            std::fill_n(st.Scene.SceneMemory.begin() + static_cast<std::ptrdiff_t>(req.Address),
                        req.Len, kSceneErased);
            ++st.Scene.SceneErases;
            rsp.Rc = 0;
        });
}

}  // namespace ampsim
