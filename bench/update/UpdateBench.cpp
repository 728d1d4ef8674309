// A whole firmware update against the simulated amplifier on a pseudo-terminal, paced like a
// 115200 baud UART (by the simulator where it can pace its line, else at the service's port), with
// the service's real timing (two 2 s mode-switch waits, 20 ms before each continuation line of a
// frame).
//
// The service's side of the port is wrapped to count the bytes in each direction and the
// continuation lines (each begins with the byte 0x14, which base64 text never holds). The
// reported ratios compare the wall time without the two mode-switch waits with:
//   ratio_bytes        the time the counted bytes take on the line (10 bits a byte);
//   ratio_bytes_pauses that plus the 20 ms pause before every continuation line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "amp/update/ImageUpdate.h"
#include "ampsim/AdminState.h"
#include "hexa/Hexa.h"
#include "platform/SerialPort.h"
#include "support/ServiceRig.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBaud = 115200;
constexpr auto kModeSwitchWait = 2000ms;

struct LineCount {
    std::atomic<std::uint64_t> sent{0}, received{0}, continuations{0};
};

// The service's port, counting what crosses it. When the simulator cannot pace its line, this
// side paces it instead, like a UART: a byte leaves the writer, or reaches the reader, only after
// the 10 bit times it takes on the line, one after the other in each direction.
class CountingPort final : public platform::SerialPort {
public:
    using Clock = std::chrono::steady_clock;
    CountingPort(std::unique_ptr<platform::SerialPort> port, LineCount& count, int baud)
        : port_(std::move(port)),
          count_(count),
          byteTime_(baud > 0 ? std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(10.0 / baud))
                             : Clock::duration::zero()) {}
    common::Result<std::size_t> Read(std::span<std::uint8_t> buf,
                                     std::chrono::milliseconds timeout) override {
        if (paced()) buf = buf.first(std::min(buf.size(), kSlice));
        auto n = port_->Read(buf, timeout);
        if (n && *n > 0) {
            count_.received += *n;
            count_.continuations += static_cast<std::uint64_t>(
                std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), 0x14));
            if (paced()) std::this_thread::sleep_until(advance(rxFree_, *n));
        }
        return n;
    }
    common::Status Write(std::span<const std::uint8_t> data,
                         std::chrono::milliseconds timeout) override {
        count_.sent += data.size();
        count_.continuations +=
            static_cast<std::uint64_t>(std::count(data.begin(), data.end(), 0x14));
        while (!data.empty()) {
            const std::size_t n = paced() ? std::min(data.size(), kSlice) : data.size();
            if (paced()) std::this_thread::sleep_until(advance(txFree_, n));
            if (auto st = port_->Write(data.first(n), timeout); !st) return st;
            data = data.subspan(n);
        }
        return common::Ok();
    }
    common::Status Close() override { return port_->Close(); }
    const std::string& Name() const override { return port_->Name(); }

private:
    static constexpr std::size_t kSlice = 32;
    bool paced() const { return byteTime_ != Clock::duration::zero(); }
    // When the line is done with `n` more bytes: right after the bytes before them while it is
    // busy (a late wake-up of a few hundred microseconds counts as busy), else from now.
    Clock::time_point advance(Clock::time_point& free, std::size_t n) const {
        const auto now = Clock::now();
        const auto base = now - free < std::chrono::microseconds(300) ? free : now;
        free = base + byteTime_ * static_cast<long>(n);
        return free;
    }

    std::unique_ptr<platform::SerialPort> port_;
    LineCount& count_;
    const Clock::duration byteTime_;
    Clock::time_point rxFree_{};  // the service's receive task only
    Clock::time_point txFree_{};  // writers, one frame at a time under the transport lock
};

// Paces the simulator's line where it can (an option that newer simulators have).
template <class Options>
bool pace(Options& options, int baud) {
    if constexpr (requires { options.Baud; }) {
        options.Baud = baud;
        return true;
    } else {
        return false;
    }
}

void BM_FirmwareUpdate(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
    hexa::Image image;
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    (void)image.Add(ampsim::kFlashBase, data);

    benchsupport::RigOptions options;
    options.name = "update-bench";
    options.grpc = false;
    options.quiet = true;
    const bool paced = pace(options.sim, kBaud);
    LineCount count;
    const int hostPacing = paced ? 0 : kBaud;
    options.adjustSettings = [&count, hostPacing](amp::AmpSettings& settings) {
        settings.portOpener = [&count, hostPacing](const std::string& name, int baud)
            -> common::Result<std::unique_ptr<platform::SerialPort>> {
            auto port = platform::OpenSerialPort(name, baud);
            if (!port) return port.Err();
            return std::unique_ptr<platform::SerialPort>(
                std::make_unique<CountingPort>(std::move(*port), count, hostPacing));
        };
    };
    benchsupport::ServiceRig rig(options);
    if (!rig.sim) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    std::ofstream(rig.dir / "firmware.hex") << hexa::ToHex(image);
    if (!rig.opened) {
        state.SkipWithError("no link to the simulator");
        return;
    }
    amp::AmpInterfaceTemplate& amp = *rig.amp;
    ampsim::Device* device = rig.device;

    double overLine = 0, overLinePauses = 0, seconds = 0;
    for (auto _ : state) {
        count.sent = count.received = count.continuations = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (!amp.Updater().Start(ampsim::kFlashBase, data)) {
            state.SkipWithError("update refused");
            break;
        }
        // The job's own end is the measure; the thread that waits sleeps meanwhile.
        while (amp.Updater().Running()) std::this_thread::sleep_for(5ms);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto st = amp.Updater().Status();
        if (st.state != amp::update::UpateState::Done) {
            state.SkipWithError(("update failed: " + st.err.value_or("")).c_str());
            break;
        }
        const double bytes = static_cast<double>(count.sent + count.received);
        const double lineTime = bytes * 10.0 / kBaud;
        const double pauses = static_cast<double>(count.continuations) * 0.020;
        const double work = wall - 2 * std::chrono::duration<double>(kModeSwitchWait).count();
        seconds = wall;
        overLine = work / lineTime;
        overLinePauses = work / (lineTime + pauses);
        state.counters["bytes"] = bytes;
        state.counters["continuations"] = static_cast<double>(count.continuations);
        state.counters["line_s"] = lineTime;
        state.counters["pauses_s"] = pauses;
    }
    state.counters["wall_s"] = seconds;
    state.counters["ratio_bytes"] = overLine;
    state.counters["ratio_bytes_pauses"] = overLinePauses;
    state.counters["paced_by_sim"] = paced ? 1 : 0;  // else paced at the service's port
    const bool exact = device->WithState([&](ampsim::DeviceState& st) {
        return st.Admin.FlashBytes(ampsim::kFlashBase, static_cast<std::uint32_t>(size)) == data;
    });
    if (!exact) state.SkipWithError("the flash does not hold the image");
}
BENCHMARK(BM_FirmwareUpdate)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
