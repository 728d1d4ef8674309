// What the service does with a whole parameter document (16-output layout, about 90 KB) apart
// from encoding and decoding it, measured beside the codec itself:
// - the request envelope of a whole-EQ write read by the bridge (a full parse, then the body
//   dumped back to text for the handler);
// - a reply built around the decoded document (the body checked to be valid JSON);
// - JsonRemoveEscape over the document (the scene job, per preset);
// - the scene document with the live capture and six presets, as the status query dumps it;
// - the console and log lines that carry the document or the request bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>
#include <string>
#include <vector>

#include "amp/envelope/JsonEnvelope.h"
#include "amp/presets/SceneReadStatus.h"
#include "eq/EqService.h"
#include "jsonpath/JsonPath.h"

namespace {

const std::string& document() {
    static const std::string doc = [] {
        eq::EqService codec;
        codec.SetTrace(nullptr);
        std::mt19937 rng(1);
        std::vector<std::uint8_t> image(codec.GetLayout().end);
        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
        return *codec.EqDecode(image, 0);
    }();
    return doc;
}

void setSize(benchmark::State& state) {
    state.counters["doc_bytes"] = static_cast<double>(document().size());
}

void BM_EqEncode(benchmark::State& state) {
    eq::EqService codec;
    codec.SetTrace(nullptr);
    for (auto _ : state) {
        hexa::Image image;
        benchmark::DoNotOptimize(codec.EqEncode(document(), image));
    }
    setSize(state);
}

void BM_EqDecode(benchmark::State& state) {
    eq::EqService codec;
    codec.SetTrace(nullptr);
    hexa::Image image;
    (void)codec.EqEncode(document(), image);
    const auto bytes = image.Runs().front().data;
    for (auto _ : state) benchmark::DoNotOptimize(codec.EqDecode(bytes, 0));
    setSize(state);
}

// Command byte 13: the bridge reads the envelope, the handler gets the body as text.
void BM_WriteRequestEnvelope(benchmark::State& state) {
    const std::string request = R"({"method":"eq","type":"write","body":)" + document() + "}";
    for (auto _ : state) benchmark::DoNotOptimize(amp::envelope::ReadEnvelope(request));
    setSize(state);
}

// A read reply (tune read, preset call) around the decoded document.
void BM_ReadReply(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(amp::envelope::EnvelopeReply()
                                     .Method("eq")
                                     .Type("readRsp")
                                     .Rc(0)
                                     .Body(document())
                                     .Text());
    }
    setSize(state);
}

void BM_JsonRemoveEscape(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(amp::envelope::JsonRemoveEscape(document()));
    setSize(state);
}

// The scene status document after a scene read of six presets: the capture and six documents.
void BM_SceneDocument(benchmark::State& state) {
    amp::presets::SceneReadStatus status;
    (void)status.TryClaim();
    status.Begin(document(), 6, [](std::stop_token) {});
    for (int k = 1; k <= 6; ++k) status.AddTask(amp::envelope::JsonRemoveEscape(document()), "P");
    std::size_t size = 0;
    for (auto _ : state) {
        std::string doc = status.Document();
        size = doc.size();
        benchmark::DoNotOptimize(doc);
    }
    state.counters["scene_bytes"] = static_cast<double>(size);
}

// The log line of a whole-EQ write with the request bytes as decimal numbers (AmpWriteData)
// and with the body as text (AmpEQWrite); only formatting, no output.
void BM_WriteLogLines(benchmark::State& state) {
    std::vector<std::uint8_t> request(1, 13);
    request.insert(request.end(), document().begin(), document().end());
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes = fmt::format("\r\namp Write Data [{}]\r\n", fmt::join(request, " "));
        std::string text = fmt::format("\r\namp Write Data {}\r\n", document());
        size = bytes.size() + text.size();
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(text);
    }
    state.counters["log_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_EqEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EqDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRequestEnvelope)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonRemoveEscape)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteLogLines)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
