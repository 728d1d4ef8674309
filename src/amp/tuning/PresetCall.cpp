// Preset call: the whole active parameter set read from the amplifier, kept as an Intel HEX
// file with its checksum, and answered to the GUI as the parameter document.
#include "amp/tuning/PresetCall.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>

#include "amp/link/Link.h"
#include "common/Console.h"
#include "eq/EqService.h"
#include "hexa/Hexa.h"
#include "nmp/LogData.h"
#include "xact/Cmds.h"

namespace amp::tuning {
namespace {

// Where the parameter set is kept in the image file: checksum at +24, block at +26.
constexpr std::uint32_t kPresetImageBase = 0xE0000;

}  // namespace

common::Result<std::string> PresetCall::AmpTuneCallPreset() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    xact::TuneCallPresetCmd cmd;
    auto res = link::Run(link_, cmd);
    if (!res.Ok()) {
        common::ConsolePrint("Call error " + res.Err().Text() + "\n");
        return res.Err();
    }
    std::vector<std::uint8_t> block = res->GetData();
    common::ConsolePrint(fmt::format("##Preset Data len: {}\n", block.size()));

    // A read that stopped early (a refused step, or a step without data before the size the
    // device reported) holds part of the set only: answering it, or saving it over the last
    // good copy, would pass a truncated parameter set off as the whole one.
    const std::uint32_t max = res->Rsps.empty() ? 0 : res->Rsps.back()->Max;
    if (res->Status() != 0) {
        common::ConsolePrint("Call error res RC error\n");
        return common::Error("res RC error");
    }
    if (block.size() < max) {
        common::ConsolePrint("Call error res Data is zero\n");
        return common::Error("res Data is zero");
    }

    hexa::Image image;
    image.SetStart(0);
    hexa::AddMemCrc(image, kPresetImageBase, block);
    if (auto st = hexa::Save(image, defaultEqFile_.string()); !st.Ok())
        common::ConsolePrint(st.Err().Text() + "\n");

    if (auto* log = link_.Log())
        log->warn("DSP_OUTPUTCHANNEL_NUM_CFG {}", eq::DSP_OUTPUTCHANNEL_NUM_CFG.load());
    auto text = eq::NewForCurrentLayout()->EqDecode(block, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    common::ConsolePrint(fmt::format("++++++++++++++++ Run time: {}ms\n", ms.count()));
    if (!text.Ok()) return text.Err();
    return std::move(text).Value();
}

}  // namespace amp::tuning
