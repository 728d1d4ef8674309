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

#include "nmp/Codec.h"
#include "nmp/Records.h"
#include "nmserial/Base64.h"
#include "nmserial/Frame.h"
#include "support/ServiceRig.h"

namespace {

constexpr int kBaud = 115200;
constexpr std::uint32_t kChunk = 200;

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

// The time the line needs for one message: its frame as base64 lines of marker, text and
// line feed at 10 bits a byte, and the pause before every continuation line.
double lineSeconds(nmp::NmpBase& rec) {
    nmp::NmpMsg msg = rec.Msg();
    auto plain = nmp::EncodeNmpPlain(msg);
    const std::size_t chars = nmserial::Base64Encode(nmserial::EncodeFrame(*plain)).size();
    const std::size_t lines = (chars + nmserial::kMaxLineChars - 1) / nmserial::kMaxLineChars;
    const std::size_t bytes = chars + lines * 3;
    const double pause = std::chrono::duration<double>(nmserial::kLinePause).count();
    return static_cast<double>(bytes) * 10.0 / kBaud + static_cast<double>(lines - 1) * pause;
}

template <class Rec>
void header(Rec& rec, std::uint8_t seq) {
    rec.SetHdr(nmp::NmpHdr{Rec::kOp, 0, 0, Rec::kGroup, seq, Rec::kId});
}

// Reading `memory` in reads of 200 bytes from address 0, as the device answers.
double readBound(const std::vector<std::uint8_t>& memory) {
    double s = 0;
    const std::size_t n = memory.size();
    for (std::size_t off = 0; off < n; off += kChunk) {
        const std::size_t f = std::min<std::size_t>(kChunk, n - off);
        nmp::TuneReadReq req;
        header(req, 0);
        req.Address = static_cast<std::uint32_t>(off);
        req.Len = kChunk;
        nmp::TuneReadRsp rsp;
        header(rsp, 0);
        rsp.Rc = 0;
        rsp.Data = std::vector<std::uint8_t>(memory.begin() + static_cast<std::ptrdiff_t>(off),
                                             memory.begin() + static_cast<std::ptrdiff_t>(off + f));
        rsp.Len = static_cast<std::uint32_t>(f);
        rsp.Max = static_cast<std::uint32_t>(n);
        s += lineSeconds(req) + lineSeconds(rsp);
    }
    return s;
}

// The whole scene read: the live set, the list of six, and per preset its call and its set.
double sceneBound(Rig& r) {
    return r.device->WithState([](ampsim::DeviceState& st) {
        double s = readBound(st.Memory);
        for (std::int32_t n = 1; n <= 6; ++n) {
            const auto& p = st.Tune.Presets[static_cast<std::size_t>(n)];
            nmp::TuneModeReadReq lreq;
            header(lreq, 0);
            lreq.Preset = n;
            nmp::TuneModeReadRsp lrsp;
            header(lrsp, 0);
            lrsp.Name = p.Name;
            lrsp.Crc = 0xFFFF;
            nmp::TuneModeWriteReq creq;
            header(creq, 0);
            creq.Preset = n;
            creq.Name = p.Name;
            nmp::TuneModeWriteRsp crsp;
            header(crsp, 0);
            s += lineSeconds(lreq) + lineSeconds(lrsp) + lineSeconds(creq) + lineSeconds(crsp) +
                 readBound(p.Memory);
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
