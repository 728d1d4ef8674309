#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ampsim/AdminState.h"
#include "ampsim/LiveTuneState.h"
#include "ampsim/PresetState.h"
#include "ampsim/Simulator.h"
#include "ampsim/TuneState.h"
#include "nmp/NmpMsg.h"

namespace ampsim {

/// Size of the amplifier's parameter memory, the block that tune reads and writes address.
inline constexpr std::uint32_t kParamMemorySize = 4328;
/// The identity reported when the wrong-identity switch is on.
inline constexpr std::string_view kWrongIdentity = "XMP99";
/// Result code of a request that the simulated device does not serve.
inline constexpr std::int64_t kRcNotSupported = 8;
/// Result code of a request whose address or length falls outside the memory.
inline constexpr std::int64_t kRcOutOfRange = 3;

/// What the simulated amplifier remembers.
struct DeviceState {
    std::string Identity;  // the version text; the device identity by default
    std::string Name = "LV-16K";
    std::string SwVersion = "1.4.2";
    std::uint32_t SwCrc = 0x5EED1234;
    std::string HwVersion = "B2";
    std::vector<std::uint8_t> Memory;  // the parameter memory, kParamMemorySize bytes
    TuneState Tune;                    // presets, clip, log level, tune write records
    LiveTuneState LiveTune;            // live-tune messages received
    PresetState Scene;                 // scene memory
    AdminState Admin;                  // password, mute, reset, image modes and flash

    DeviceState();
    /// Starts the device in its boot loader, as an update cut short leaves it.
    void StartInBootLoader();
};

/// The protocol half of the simulated amplifier: decodes a request with the project's codec,
/// finds its handler by (op, group, id) and encodes the handler's response.
///
/// Threads: Answer runs on the simulator's reader thread; State may be read from any thread
/// (under the device's lock). Handlers run under that lock.
class Device : public Responder {
public:
    /// Builds the response to `req` from the device state; null sends no answer.
    using Handler =
        std::function<nmp::NmpRspPtr(const nmp::NmpReq& req, DeviceState& st, const Faults& f)>;

    Device();

    /// Adds or replaces the handler of a request (op, group, id); later features register here.
    void Register(nmp::Ogi request, Handler handler);
    /// The handler of a request, or an empty function; lets a feature wrap another's handler.
    Handler Find(nmp::Ogi request);

    std::optional<Bytes> Answer(std::span<const std::uint8_t> request,
                                const Faults& faults) override;

    /// Runs `fn` with the device state under the device's lock.
    template <class Fn>
    auto WithState(Fn&& fn) {
        std::lock_guard lk(mu_);
        return fn(state_);
    }

private:
    std::mutex mu_;
    DeviceState state_;                     // guarded by mu_
    std::map<nmp::Ogi, Handler> handlers_;  // guarded by mu_
};

/// Adds the preset names and refusals and the scene requests (PresetHandlers.cpp); after
/// RegisterTuneHandlers, whose preset handlers it wraps.
void RegisterPresetHandlers(Device& device);

}  // namespace ampsim
