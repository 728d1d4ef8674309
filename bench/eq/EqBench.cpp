// Decode of a whole parameter image to the JSON document, and encode of that document back to
// an image, for both layouts; the same for the codec before its reader moved to simdjson
// (eq_legacy), side by side, so that one run gives the ratio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "LegacyEqService.h"
#include "eq/EqService.h"

namespace {

template <class Codec>
std::vector<std::uint8_t> randomImage(const Codec& codec) {
    std::mt19937 rng(1);
    std::vector<std::uint8_t> image(codec.GetLayout().end);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    return image;
}

template <class Codec>
void BM_Decode(benchmark::State& state) {
    Codec codec;
    codec.SetTrace(nullptr);
    const auto image = randomImage(codec);
    std::size_t docSize = 0;
    for (auto _ : state) {
        auto doc = codec.EqDecode(image, 0);
        docSize = doc->size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["doc_bytes"] = static_cast<double>(docSize);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(docSize));
}

template <class Codec>
void BM_Encode(benchmark::State& state) {
    Codec codec;
    codec.SetTrace(nullptr);
    const auto doc = *codec.EqDecode(randomImage(codec), 0);
    for (auto _ : state) {
        hexa::Image out;
        auto st = codec.EqEncode(doc, out);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(out);
    }
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}

BENCHMARK(BM_Decode<eq::EqService>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode<eq::EqService12ch>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode<eq::EqService>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode<eq::EqService12ch>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode<eq_legacy::EqService>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode<eq_legacy::EqService12ch>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode<eq_legacy::EqService>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode<eq_legacy::EqService12ch>)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
