// Encode plus decode of a tune read response carrying 200 bytes: the codec alone, as the
// device side encodes it and the service decodes it.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "nmp/Codec.h"
#include "nmxutil/Console.h"

namespace {

void BM_TuneReadRsp200EncodeDecode(benchmark::State& state) {
    // The decoder's console line would otherwise dominate the figure.
    auto prev = nmxutil::SetConsoleSink([](std::string_view) {});
    nmp::TuneReadRsp rsp;
    rsp.Rc = 0;
    rsp.Data = std::vector<std::uint8_t>(200, 0x5A);
    rsp.Len = 200;
    rsp.Max = 4328;
    rsp.SetHdr(
        nmp::NmpHdr{.Op = nmp::NMP_OP_READ_RSP, .Group = nmp::NMP_GROUP_TUNE, .Seq = 9, .Id = 1});
    std::size_t bytes = 0;
    for (auto _ : state) {
        nmp::NmpMsg m = rsp.Msg();
        auto wire = nmp::EncodeNmpPlain(m);
        auto back = nmp::decodeRsp(*wire);
        benchmark::DoNotOptimize(back);
        bytes += wire->size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    nmxutil::SetConsoleSink(std::move(prev));
}
BENCHMARK(BM_TuneReadRsp200EncodeDecode);

void BM_TuneReadRsp200Encode(benchmark::State& state) {
    nmp::TuneReadRsp rsp;
    rsp.Data = std::vector<std::uint8_t>(200, 0x5A);
    rsp.Len = 200;
    rsp.Max = 4328;
    for (auto _ : state) {
        nmp::NmpMsg m = rsp.Msg();
        auto wire = nmp::EncodeNmpPlain(m);
        benchmark::DoNotOptimize(wire);
    }
}
BENCHMARK(BM_TuneReadRsp200Encode);

}  // namespace

BENCHMARK_MAIN();
