// Latency from an AmpBiquadSet gRPC call to its live-tune message at the amplifier, on an
// unpaced line. The device's record stamps a message when its frame has been read and decoded,
// so the figure bounds the time to the message's first byte from above (the frame is one line
// of about 80 characters on a pseudo-terminal).
#include <benchmark/benchmark.h>

#include "LiveStack.h"

namespace {
using namespace std::chrono_literals;

void BM_BiquadSetToDevice(benchmark::State& state) {
    livebench::LiveStack stack;
    if (!stack.opened) {
        state.SkipWithError("the link did not open");
        return;
    }
    auto record =
        stack.device->WithState([](ampsim::DeviceState& st) { return st.LiveTune.Record; });
    ovra::AmpBiquad req;
    req.set_channel(3);
    req.set_ibiquad(7);
    req.set_gain(-3.5f);
    req.set_quality(0.71f);
    req.set_type(ovra::AmpBiquad::HIGHPASS1);
    std::int32_t freq = 20;
    std::size_t n = 0;
    double callSeconds = 0;
    for (auto _ : state) {
        req.set_frequency(++freq);  // each message distinct
        ::grpc::ClientContext ctx;
        ovra::AmpStatus st;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = stack.stub->AmpBiquadSet(&ctx, req, &st).ok() && st.status() == "okay";
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok || !record->WaitFor(++n, 5s)) {
            state.SkipWithError("no message at the device");
            return;
        }
        const auto at = record->Messages().back().At;
        state.SetIterationTime(std::chrono::duration<double>(at - t0).count());
        callSeconds += std::chrono::duration<double>(t1 - t0).count();
    }
    state.counters["grpc_call_us"] =
        benchmark::Counter(callSeconds * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BiquadSetToDevice)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
