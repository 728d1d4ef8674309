// The live-tuning commands: one typed gRPC setter each. The service applies them at once
// (biquads) or through its live-tuning cache (the others), and answers "okay" or "fail".
#include <charconv>
#include <cmath>
#include <string>

#include "CommandSupport.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {

common::Result<float> parseFloat(std::string_view what, std::string_view text) {
    float v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
        return usage(std::string(what) + ": not a number: '" + std::string(text) + "'");
    return v;
}

common::Result<std::int32_t> parseInt32(std::string_view what, std::string_view text,
                                        std::int64_t min = INT32_MIN,
                                        std::int64_t max = INT32_MAX) {
    auto v = ParseInt(what, text, min, max);
    if (!v.Ok()) return v.Err();
    return static_cast<std::int32_t>(*v);
}

// A filter type by its name in the schema (HIGHPASS1) or by its number.
common::Result<ovra::AmpBiquad::BiquadType> parseType(std::string_view text) {
    ovra::AmpBiquad::BiquadType t{};
    if (ovra::AmpBiquad::BiquadType_Parse(std::string(text), &t)) return t;
    auto n = ParseInt("type", text, 0, 63);
    if (!n.Ok())
        return usage("type: neither a filter type name nor a number 0-63: '" + std::string(text) +
                     "'");
    return static_cast<ovra::AmpBiquad::BiquadType>(*n);
}

// Prints "okay", or fails with the service's reason.
Status answer(Context& ctx, std::string_view call, const common::Result<ovra::AmpStatus>& st) {
    if (!st.Ok()) return st.Err();
    if (st->status() != "okay")
        return Error(std::string(call) + " answered " +
                     (st->status().empty() ? "nothing" : st->status()) +
                     (st->error().empty() ? "" : ": " + st->error()));
    ctx.out << "okay\n";
    return common::Ok();
}

// <frequency> <gain> <quality> <type> into `b`, from args[at..at+3].
Status fillBiquad(ovra::AmpBiquad& b, Args args, std::size_t at) {
    auto freq = parseInt32("frequency", args[at], 0, 65535);
    if (!freq.Ok()) return freq.Err();
    auto gain = parseFloat("gain", args[at + 1]);
    if (!gain.Ok()) return gain.Err();
    auto quality = parseFloat("quality", args[at + 2]);
    if (!quality.Ok()) return quality.Err();
    auto type = parseType(args[at + 3]);
    if (!type.Ok()) return type.Err();
    b.set_frequency(*freq);
    b.set_gain(*gain);
    b.set_quality(*quality);
    b.set_type(*type);
    return common::Ok();
}

Status biquad(Context& ctx, Args args) {
    ovra::AmpBiquad req;
    auto channel = parseInt32("channel", args[0]);
    if (!channel.Ok()) return channel.Err();
    auto stage = parseInt32("stage", args[1]);
    if (!stage.Ok()) return stage.Err();
    req.set_channel(*channel);
    req.set_ibiquad(*stage);
    if (auto st = fillBiquad(req, args, 2); !st.Ok()) return st;
    return answer(ctx, "AmpBiquadSet", ctx.Client().AmpBiquadSet(req));
}

// "frequency,gain,quality,type" of one stage.
Status parseStage(ovra::AmpBiquad& b, std::string_view text, std::int32_t index) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto comma = text.find(',', from);
        parts.emplace_back(text.substr(from, comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (parts.size() != 4)
        return usage("stage " + std::to_string(index) +
                     ": expected frequency,gain,quality,type: '" + std::string(text) + "'");
    b.set_ibiquad(index);
    return fillBiquad(b, parts, 0);
}

Status biquads(Context& ctx, Args args) {
    ovra::AmpBiquads req;
    auto channel = parseInt32("channel", args[0]);
    if (!channel.Ok()) return channel.Err();
    req.set_channel(*channel);
    for (std::size_t i = 1; i < args.size(); ++i) {
        ovra::AmpBiquad* b = req.add_biquads();
        b->set_channel(*channel);
        if (auto st = parseStage(*b, args[i], static_cast<std::int32_t>(i - 1)); !st.Ok())
            return st;
    }
    req.set_len(req.biquads_size());
    auto len = ctx.OptionInt("--len", 0, 255);
    if (!len.Ok()) return len.Err();
    if (*len) req.set_len(static_cast<std::int32_t>(**len));
    return answer(ctx, "AmpBiquadsSet", ctx.Client().AmpBiquadsSet(req));
}

Status mixer(Context& ctx, Args args) {
    ovra::AmpMixer req;
    auto channel = parseInt32("channel", args[0]);
    if (!channel.Ok()) return channel.Err();
    req.set_channel(*channel);
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto level = parseFloat("level " + std::to_string(i - 1), args[i]);
        if (!level.Ok()) return level.Err();
        req.add_output(*level);
    }
    return answer(ctx, "AmpMixerSet", ctx.Client().AmpMixerSet(req));
}

Status limiter(Context& ctx, Args args) {
    ovra::AmpLimit req;
    auto channel = parseInt32("channel", args[0]);
    if (!channel.Ok()) return channel.Err();
    req.set_channel(*channel);
    const char* names[] = {"gain", "threshold", "attack", "release"};
    float values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = parseFloat(names[i], args[i + 1]);
        if (!v.Ok()) return v.Err();
        values[i] = *v;
    }
    req.set_gain(values[0]);
    req.set_threshold(values[1]);
    req.set_attack(values[2]);
    req.set_release(values[3]);
    return answer(ctx, "AmpLimitSet", ctx.Client().AmpLimitSet(req));
}

Status delay(Context& ctx, Args args) {
    ovra::AmpDelay req;
    auto channel = parseInt32("channel", args[0]);
    if (!channel.Ok()) return channel.Err();
    auto samples = parseInt32("samples", args[1], 0, INT32_MAX);
    if (!samples.Ok()) return samples.Err();
    req.set_channel(*channel);
    req.set_sample(*samples);
    req.set_bypass(ctx.Flag("--bypass"));
    return answer(ctx, "AmpDelaySet", ctx.Client().AmpDelaySet(req));
}

}  // namespace

std::vector<Command> LiveCommands() {
    return {
        {"biquad",
         "<channel> <stage> <frequency> <gain> <quality> <type>",
         "set one filter stage live",
         "Calls AmpBiquadSet. Gain in dB, quality as a number (0.71); type by its name in the\n"
         "schema (HIGHPASS1, EQUALIZER, ...) or its number. The service keeps the latest value\n"
         "of each stage and sends it to the amplifier in the background; it answers \"okay\"\n"
         "also for a channel or stage outside the amplifier's layout (nothing is sent then).\n"
         "Example: ovractl biquad 0 3 1000 -3.5 0.71 HIGHPASS1",
         6,
         6,
         {},
         biquad},
        {"biquads",
         "<channel> <f,gain,q,type>...",
         "set the filter stages of a channel at once",
         "Calls AmpBiquadsSet with one stage per argument, \"frequency,gain,quality,type\", in\n"
         "stage order; the service sends them to the amplifier in one message before it answers\n"
         "and fails when the amplifier refuses them. Gains beyond +-12 dB are clamped.\n"
         "Example: ovractl biquads 0 1000,-3.5,0.71,4 2000,3,1,EQUALIZER",
         2,
         kAnyNumber,
         {{"--len", "N", "the stage count to announce instead of the number given (checks)"}},
         biquads},
        {"mixer",
         "<channel> <level>...",
         "set the mixer levels of an output live",
         "Calls AmpMixerSet with one level per input, in input order. The service sends whole\n"
         "numbers (levels are truncated toward zero).",
         2,
         kAnyNumber,
         {},
         mixer},
        {"limiter",
         "<channel> <gain> <threshold> <attack> <release>",
         "set the limiter of an output live",
         "Calls AmpLimitSet with the four values.",
         5,
         5,
         {},
         limiter},
        {"delay",
         "<channel> <samples>",
         "set the delay of an output live",
         "Calls AmpDelaySet with the delay in samples. The amplifier takes no bypass live: the\n"
         "service ignores --bypass, which is sent only for completeness.",
         2,
         2,
         {{"--bypass", "", "set the request's bypass flag"}},
         delay},
    };
}

}  // namespace ovractl
