// The Intel HEX reader over files of 1, 4 and 16 MiB (the update's bound) whose data records
// come in ascending or descending address order: the order must not change the cost.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hexa/Hexa.h"

namespace {

constexpr std::size_t kRecordBytes = 16;

void appendRecord(std::string& out, std::uint16_t offset, std::uint8_t type,
                  const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto put = [&](std::uint8_t b) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    };
    unsigned sum = 0;
    auto putSummed = [&](std::uint8_t b) {
        put(b);
        sum += b;
    };
    out.push_back(':');
    putSummed(static_cast<std::uint8_t>(data.size()));
    putSummed(static_cast<std::uint8_t>(offset >> 8));
    putSummed(static_cast<std::uint8_t>(offset & 0xFF));
    putSummed(type);
    for (std::uint8_t b : data) putSummed(b);
    put(static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    out.push_back('\n');
}

// A HEX text of `fileBytes` (about) holding one contiguous run from address 0, its 16-byte
// data records written from the lowest address up or from the highest down, each preceded by
// an extended linear address record where the upper address bits change.
std::string hexText(std::size_t fileBytes, bool descending) {
    // ":10AAAA00" + 32 digits + checksum + "\n": 44 characters for 16 data bytes.
    const std::size_t records = fileBytes / 44;
    std::vector<std::uint8_t> data(kRecordBytes);
    std::string text;
    text.reserve(fileBytes + fileBytes / 16);
    int upper = -1;
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t index = descending ? records - 1 - i : i;
        const auto addr = static_cast<std::uint32_t>(index * kRecordBytes);
        if (static_cast<int>(addr >> 16) != upper) {
            upper = static_cast<int>(addr >> 16);
            appendRecord(
                text, 0, 0x04,
                {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper & 0xFF)});
        }
        for (std::size_t k = 0; k < kRecordBytes; ++k)
            data[k] = static_cast<std::uint8_t>(addr + k);
        appendRecord(text, static_cast<std::uint16_t>(addr & 0xFFFF), 0x00, data);
    }
    appendRecord(text, 0, 0x01, {});
    return text;
}

void BM_ParseHex(benchmark::State& state) {
    const auto fileBytes = static_cast<std::size_t>(state.range(0)) << 20;
    const bool descending = state.range(1) != 0;
    const std::string text = hexText(fileBytes, descending);
    for (auto _ : state) {
        auto image = hexa::ParseHex(text);
        if (!image.Ok() || image->Runs().size() != 1) {
            state.SkipWithError("the text did not parse to one run");
            break;
        }
        benchmark::DoNotOptimize(image);
    }
    state.SetLabel(descending ? "descending" : "ascending");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_ParseHex)
    ->ArgNames({"MiB", "descending"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
