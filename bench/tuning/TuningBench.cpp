// Parameter transfers through the whole service against the simulated amplifier on a line
// paced like a 115200-baud UART: a full-image write (command byte 13) and a full parameter-set
// read (command byte 1). Each is reported against the line's own bound for the same frames:
// every byte of the base64 lines (markers and line feeds included) at 10 bits a byte, plus the
// 20 ms pause before each continuation line of a frame, in both directions.
//
// Counters: "bound_ms" is that bound, "ratio" the measured real time divided by it.
#include <benchmark/benchmark.h>

#include "eq/EqService.h"
#include "nmp/Records.h"
#include "support/LineBound.h"
#include "support/ServiceRig.h"

namespace {

constexpr int kBaud = 115200;
constexpr std::uint32_t kChunk = benchsupport::kTuneChunk;

// The service with its gRPC server and the paced simulator, opened once for all runs.
using Rig = benchsupport::ServiceRig;
using benchsupport::LineSeconds;
using benchsupport::SetHeader;

benchsupport::RigOptions rigOptions(int baud) {
    benchsupport::RigOptions options;
    options.name = "tuning-bench";
    options.sim.Baud = baud;
    // A parameter image the device could hold: a gain record's first byte keeps only its
    // mute and invert bits, so that the image survives a read and a write unchanged.
    options.prepareDevice = [](ampsim::Device& device) {
        device.WithState([](ampsim::DeviceState& st) {
            for (std::uint32_t a = eq::kLayout16.gainBase; a <= eq::kLayout16.mainGainBase; a += 4)
                st.Memory[a] &= 0x03;
        });
    };
    return options;
}

// The paced line, and an unpaced one that shows what the software and the pauses alone cost.
Rig& rig(int baud) {
    if (baud == 0) {
        static Rig unpaced(rigOptions(0));
        return unpaced;
    }
    static Rig paced(rigOptions(kBaud));
    return paced;
}

// The bound of writing `memory` as one run from address 0.
double writeBound(const std::vector<std::uint8_t>& memory, int baud, bool hostOverlap) {
    double s = 0;
    const std::size_t n = memory.size();
    for (std::size_t e = 0; e < n; e += kChunk) {
        const std::size_t f = std::min<std::size_t>(kChunk, n - e);
        nmp::TuneWriteReq req;
        SetHeader(req, static_cast<std::uint8_t>(e / kChunk));
        req.Address = static_cast<std::uint32_t>(e);
        req.Len = static_cast<std::uint32_t>(f);
        req.Op = n <= kChunk ? 1 : (e + f < n ? 0 : 2);
        req.Data = std::vector<std::uint8_t>(memory.begin() + static_cast<std::ptrdiff_t>(e),
                                             memory.begin() + static_cast<std::ptrdiff_t>(e + f));
        nmp::TuneWriteRsp rsp;
        SetHeader(rsp, 0);
        rsp.Rc = 0;
        s += LineSeconds(req, baud, hostOverlap) + LineSeconds(rsp, baud);
    }
    return s;
}

std::vector<std::uint8_t> memoryOf(Rig& r) {
    return r.device->WithState([](ampsim::DeviceState& st) { return st.Memory; });
}

void report(benchmark::State& state, double bound, double total, std::int64_t runs) {
    const double mean = runs > 0 ? total / static_cast<double>(runs) : 0;
    state.counters["bound_ms"] = bound * 1000;
    state.counters["mean_ms"] = mean * 1000;
    state.counters["ratio"] = mean / bound;
}

void BM_FullImageWrite(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    Rig& r = rig(baud);
    if (!r.opened) return state.SkipWithError("the link did not open");
    const std::vector<std::uint8_t> memory = memoryOf(r);
    auto codec = eq::New();
    codec.SetTrace(nullptr);
    const std::string doc = *codec.EqDecode(memory, 0);
    const double bound = writeBound(memory, baud, false);
    state.counters["host_overlap_bound_ms"] = writeBound(memory, baud, true) * 1000;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (r.Read(13, doc) != std::string(1, '\0')) return state.SkipWithError("bad reply");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (memoryOf(r) != memory) return state.SkipWithError("memory changed by the write");
    report(state, bound, total, state.iterations());
}
BENCHMARK(BM_FullImageWrite)
    ->Arg(kBaud)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_FullParameterSetRead(benchmark::State& state) {
    const int baud = static_cast<int>(state.range(0));
    Rig& r = rig(baud);
    if (!r.opened) return state.SkipWithError("the link did not open");
    const std::vector<std::uint8_t> memory = memoryOf(r);
    const double bound = benchsupport::ReadBound(memory, baud);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (r.Read(1, "").empty()) return state.SkipWithError("empty reply");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    report(state, bound, total, state.iterations());
}
BENCHMARK(BM_FullParameterSetRead)
    ->Arg(kBaud)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
