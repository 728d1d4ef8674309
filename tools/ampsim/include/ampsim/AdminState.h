#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ampsim {

class Device;
/// Registers the password, mute, reset and image handlers (called by the Device constructor).
void RegisterAdminHandlers(Device& d);

/// The simulated flash that firmware images are written to: kFlashSize bytes from kFlashBase.
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 1u << 20;
/// The password area: addresses 0 to kPasswordAreaSize - 1.
inline constexpr std::uint32_t kPasswordAreaSize = 64;
/// Image modes.
inline constexpr int kModeApplication = 1;
inline constexpr int kModeBootLoader = 2;
/// Result codes of the image and administration requests.
inline constexpr std::int64_t kRcRefused = 5;    // a fault switch refused the step
inline constexpr std::int64_t kRcWrongMode = 4;  // flash work outside the boot loader
inline constexpr std::int64_t kRcNotErased = 6;  // a write over bytes not erased since written
inline constexpr std::int64_t kRcBadCrc = 7;     // activation with a checksum that does not match

/// Holds a device step until the test releases it, so that a test can act while the device
/// is busy with it (the device answers nothing else meanwhile, like a real one erasing).
///
/// Threads: Wait runs on the simulator's reader thread; Arrived and Release on any thread.
class StepHold {
public:
    /// Blocks until Release, at most `bound`.
    void Wait(std::chrono::milliseconds bound) {
        std::unique_lock lk(mu_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, bound, [&] { return released_; });
    }
    bool Arrived() const {
        std::lock_guard lk(mu_);
        return arrived_;
    }
    void Release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false;   // guarded by mu_
    bool released_ = false;  // guarded by mu_
};

/// What the simulated amplifier keeps for the administration and firmware requests.
struct AdminState {
    std::vector<std::uint8_t> Password;  // kPasswordAreaSize bytes; erased reads 0xFF
    std::uint32_t Mute = 0;
    std::uint32_t LastReset = 0;
    int Resets = 0;

    int Mode = kModeApplication;  // the mode the device runs in
    int PendingMode = kModeApplication;
    std::chrono::steady_clock::time_point SwitchAt{};  // when PendingMode takes over
    std::chrono::milliseconds RestartDelay{200};       // restart after a mode switch

    std::vector<std::uint8_t> Flash;  // kFlashSize bytes
    std::vector<bool> Erased;         // per byte: erased and not written since
    int DataWrites = 0;               // data write requests since the last erase
    int Erases = 0;
    int Activations = 0;
    std::uint32_t ActiveAddress = 0, ActiveLength = 0;
    /// When set, every erase waits for it (bounded) before it answers.
    std::shared_ptr<StepHold> EraseHold;

    AdminState();
    /// The mode after any finished restart.
    int CurrentMode();
    /// The flash bytes of [address, address + length), clipped to the flash.
    std::vector<std::uint8_t> FlashBytes(std::uint32_t address, std::uint32_t length) const;
};

}  // namespace ampsim
