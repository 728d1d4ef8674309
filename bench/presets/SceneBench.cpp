// A scene read of six named presets through the whole service against the simulated amplifier
// on a line paced like a 115200-baud UART: from the start request until the status query shows
// all six tasks done. Reported against the line's own bound for the same messages (the live
// parameter read, the six preset reads of the list, and per preset its call and parameter
// read): every byte of the base64 lines (markers and line feeds included) at 10 bits a byte,
// plus the 20 ms pause before each continuation line of a frame, in both directions.
//
// Counters: "bound_ms" is that bound, "mean_ms" the measured wall time, "ratio" their quotient.
#include <benchmark/benchmark.h>

#include <thread>

#include "nmp/Records.h"
#include "support/LineBound.h"
#include "support/ServiceRig.h"

namespace {

constexpr int kBaud = 115200;
using benchsupport::LineSeconds;
using benchsupport::SetHeader;

// The service with its gRPC server and the paced simulator, opened once for all runs.
benchsupport::RigOptions rigOptions() {
    benchsupport::RigOptions options;
    options.name = "presets-bench";
    options.sim.Baud = kBaud;
    return options;
}

struct Rig : benchsupport::ServiceRig {
    Rig() : ServiceRig(rigOptions()) {
        // Six named presets, each with parameters of its own.
        for (int n = 1; opened && n <= 6; ++n)
            opened = Read(10, R"({"method":"preset","type":"write","body":{"preset":)" +
                                  std::to_string(n) + R"(,"name":"P)" + std::to_string(n) +
                                  R"(","action":"store"}})") ==
                     R"({"method":"preset","type":"writeRsp","rc":0})";
        if (device)
            device->WithState([](ampsim::DeviceState& st) {
                for (std::size_t n = 1; n <= 6; ++n)
                    for (std::size_t i = 0; i < st.Tune.Presets[n].Memory.size(); ++i)
                        st.Tune.Presets[n].Memory[i] = static_cast<std::uint8_t>(i * 7 + n * 53);
            });
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// The whole scene read: the live set, the list of six, and per preset its call and its set.
double sceneBound(Rig& r) {
    return r.device->WithState([](ampsim::DeviceState& st) {
        double s = benchsupport::ReadBound(st.Memory, kBaud);
        for (std::int32_t n = 1; n <= 6; ++n) {
            const auto& p = st.Tune.Presets[static_cast<std::size_t>(n)];
            nmp::TuneModeReadReq lreq;
            SetHeader(lreq, 0);
            lreq.Preset = n;
            nmp::TuneModeReadRsp lrsp;
            SetHeader(lrsp, 0);
            lrsp.Name = p.Name;
            lrsp.Crc = 0xFFFF;
            nmp::TuneModeWriteReq creq;
            SetHeader(creq, 0);
            creq.Preset = n;
            creq.Name = p.Name;
            nmp::TuneModeWriteRsp crsp;
            SetHeader(crsp, 0);
            s += LineSeconds(lreq, kBaud) + LineSeconds(lrsp, kBaud) + LineSeconds(creq, kBaud) +
                 LineSeconds(crsp, kBaud) + benchsupport::ReadBound(p.Memory, kBaud);
        }
        return s;
    });
}

void BM_SceneReadSixNamedPresets(benchmark::State& state) {
    Rig& r = rig();
    if (!r.opened) return state.SkipWithError("the link or the presets did not open");
    const double bound = sceneBound(r);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (r.Read(16, R"({"method":"start","type":"read","body":{}})") !=
            R"({"method":"scene","type":"read","rc":0})")
            return state.SkipWithError("the scene read did not start");
        // The status query does not touch the line; a short poll adds little to the time.
        while (
            r.Read(16, R"({"method":"query","type":"read","body":{}})").find(R"("donetasks":6)") ==
            std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        (void)r.Read(16, R"({"method":"restore","type":"write","body":{}})");
        state.ResumeTiming();
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["bound_ms"] = bound * 1000;
    state.counters["mean_ms"] = mean * 1000;
    state.counters["ratio"] = mean / bound;
}
BENCHMARK(BM_SceneReadSixNamedPresets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
