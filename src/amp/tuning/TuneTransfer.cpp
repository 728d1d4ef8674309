// Parameter transfer: a JSON document encoded into a parameter image and written to the
// amplifier run by run in chunks, byte ranges read back in chunks and decoded, and the two
// small requests around them (EQ write, DSP channel configuration).
#include "amp/tuning/TuneTransfer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>

#include "amp/link/Link.h"
#include "common/Console.h"
#include "eq/EqService.h"
#include "hexa/Image.h"
#include "jsonpath/JsonPath.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::tuning {
namespace {

// The most bytes one tune read or write carries.
constexpr std::uint32_t kChunk = 200;
// The most a parameter read reserves up front (a whole parameter image is far smaller).
constexpr std::uint32_t kReadReserveBound = 1u << 20;

// Tune write ops: the whole transfer in one chunk, a chunk with more to follow, the last one.
constexpr std::int32_t kOpContinued = 0;
constexpr std::int32_t kOpSingle = 1;
constexpr std::int32_t kOpLast = 2;

constexpr const char* kRcError = "res RC error";
constexpr const char* kNoData = "res Data is zero";

using Clock = std::chrono::steady_clock;

std::string elapsed(Clock::time_point since) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
    return fmt::format("{}µs", us.count());
}

std::string listOf(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{}]", fmt::join(bytes, " "));
}

std::string describe(const nmp::NmpBase* rsp) { return rsp ? nmp::Describe(*rsp) : "<nil>"; }

}  // namespace

common::Status TuneTransfer::AmpTuneEQWrite(std::string_view document) {
    hexa::Image image;
    image.SetStart(0);
    auto codec = eq::NewForCurrentLayout();
    const auto start = Clock::now();
    const auto encoded = codec->EqEncode(document, image);
    common::ConsolePrint("eqObj Encode: " + elapsed(start) + "\n");
    // A document the layout has no room for is refused whole: nothing is sent.
    if (!encoded.Ok()) return encoded;

    const auto& runs = image.Runs();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const hexa::Run& run = runs[i];
        common::ConsolePrint(fmt::format("AmpTuneEQ {} address {}, len {}, Data {}\n", i, run.addr,
                                         run.data.size(), listOf(run.data)));
        if (auto st = AmpTuneEQMultiWrite(run.addr, run.data); !st.Ok()) {
            writeTasks_.CountFailed();
            return st;
        }
    }
    common::ConsolePrint("eqObj send: " + elapsed(start) + "\n");
    writeTasks_.CountSucceeded();
    const WriteTaskCounts c = writeTasks_.Get();
    common::ConsolePrint(
        fmt::format("AmpTuneEQMulti writetask{},{},{}\r\n", c.requested, c.succeeded, c.failed));
    return common::Ok();
}

common::Status TuneTransfer::AmpTuneEQMultiWrite(std::uint32_t address,
                                                 std::span<const std::uint8_t> data) {
    const std::size_t length = data.size();
    for (std::size_t e = 0; e < length; e += kChunk) {
        const std::size_t f = std::min<std::size_t>(kChunk, length - e);
        xact::TuneWriteCmd cmd;
        cmd.Req.Address = address + static_cast<std::uint32_t>(e);
        cmd.Req.Len = static_cast<std::uint32_t>(f);
        cmd.Req.Op = length <= kChunk ? kOpSingle : (e + f < length ? kOpContinued : kOpLast);
        auto chunk = data.subspan(e, f);
        cmd.Req.Data = std::vector<std::uint8_t>(chunk.begin(), chunk.end());
        auto res = link::Run(link_, cmd);
        if (!res.Ok()) {
            common::ConsolePrint("eq source change error " + res.Err().Text() + "\n");
            return res.Err();
        }
        const std::int64_t rc = res->Status();
        common::ConsolePrint(fmt::format("AmpTuneEQMultiWrite data {}, {}, {}\r\n",
                                         describe(res->Rsp.get()), cmd.Req.Address, rc));
        // A refused chunk ends the transfer: the device did not store it, so reporting the
        // write as done would leave the GUI believing in parameters that are not there.
        if (rc != 0) return common::Error(kRcError);
        common::ConsolePrint(
            fmt::format("AmpTuneEQMulti written{} writelen{}, total {}\r\n", e + f, f, length));
    }
    return common::Ok();
}

common::Result<std::vector<std::uint8_t>> TuneTransfer::AmpTuneEQMultiRead(std::uint32_t address,
                                                                           std::uint32_t length) {
    std::vector<std::uint8_t> out;
    // The length is the caller's and may be anything up to 4 GiB: reserve no more than a
    // parameter image can hold and let the buffer grow with what the device really sends.
    out.reserve(std::min(length, kReadReserveBound));
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t d = std::min(kChunk, length - done);
        xact::TuneReadCmd cmd;
        cmd.Req.Address = address + done;
        cmd.Req.Len = d;
        auto res = link::Run(link_, cmd);
        if (!res.Ok()) return res.Err();
        if (res->Status() != 0) return common::Error(kRcError);
        const auto& data = res->Rsp->Data;
        // The device decides how much it returns: the next read starts right after the bytes
        // that arrived, and an answer without data would never move on.
        if (!data || data->empty()) return common::Error(kNoData);
        const std::size_t take = std::min<std::size_t>(data->size(), length - done);
        out.insert(out.end(), data->begin(), data->begin() + static_cast<std::ptrdiff_t>(take));
        common::ConsolePrint("the read data sres" + listOf(*data) + "\n");
        common::ConsolePrint(fmt::format("AmpTuneEQMultiRead data {}, {}\r\n",
                                         describe(res->Rsp.get()), cmd.Req.Address));
        done += static_cast<std::uint32_t>(take);
        common::ConsolePrint(
            fmt::format("AmpTuneEQMulti off{} readLen {}, total {}\r\n", done, take, length));
    }
    return out;
}

common::Result<std::string> TuneTransfer::AmpTuneEQRead(std::uint32_t address,
                                                        std::uint32_t length) {
    auto bytes = AmpTuneEQMultiRead(address, length);
    if (!bytes.Ok()) return bytes.Err();
    return eq::NewForCurrentLayout()->EqDecode(*bytes, address);
}

std::string TuneTransfer::AmpEQWrite(std::string_view body) {
    // The GUI reads exactly one byte back, whatever happened.
    std::string reply(1, '\0');
    // A request that is not JSON is no parameter write: it counts as no write task.
    if (!jsonpath::Valid(body)) return reply;
    writeTasks_.CountRequested();
    if (auto* log = link_.Log()) log->warn("\r\namp Write Data {}\r\n", body);
    (void)AmpTuneEQWrite(body);
    return reply;
}

std::string TuneTransfer::AmpDSPChCfg(std::string_view body) {
    // The GUI sends the two counts crossed: its "inputchnum" is the output count that picks
    // the layout. Keep the crossing, the GUI depends on it.
    // The GUI reads exactly one byte back, whatever happened.
    std::string reply(1, '\0');
    auto doc = jsonpath::Parse(body);
    // A request that is not JSON leaves the layout as it is.
    if (!doc.Ok()) return reply;
    const auto in = jsonpath::Int(*doc, "inputchnum");
    const auto out = jsonpath::Int(*doc, "outputchnum");
    eq::DSP_INPUTCHANNEL_NUM_CFG = static_cast<std::uint32_t>(out);
    eq::DSP_OUTPUTCHANNEL_NUM_CFG = static_cast<std::uint32_t>(in);
    if (auto* log = link_.Log())
        log->warn("DSP_INPUTCHANNEL_NUM_CFG {} {}", eq::DSP_INPUTCHANNEL_NUM_CFG.load(),
                  eq::DSP_OUTPUTCHANNEL_NUM_CFG.load());
    return reply;
}

}  // namespace amp::tuning
