// The live-tuning commands: one typed gRPC setter each. The service applies them at once
// (biquads) or through its live-tuning cache (the others), and answers "okay" or "fail".
#include <array>
#include <string>
#include <tuple>

#include "CommandSupport.h"

namespace ovractl {
namespace {

// A filter type by its name in the schema (HIGHPASS1) or by its number.
common::Result<ovra::AmpBiquad::BiquadType> parseType(std::string_view text) {
    // The name is tried first and must match the schema exactly. Digits such as "4" match no name,
    // so they fall through to ParseNumber. The number is held to 0-63 but not compared with the
    // schema, so a number without a name there still reaches the request.
    ovra::AmpBiquad::BiquadType t{};
    if (ovra::AmpBiquad::BiquadType_Parse(std::string(text), &t)) return t;
    auto n = ParseNumber<std::int64_t>("type", text, 0, 63);
    if (!n.Ok())
        return usage("type: neither a filter type name nor a number 0-63: '" + std::string(text) +
                     "'");
    return static_cast<ovra::AmpBiquad::BiquadType>(*n);
}

// Prints "okay", or fails with the service's reason.
Status answer(Context& ctx, std::string_view call, const common::Result<ovra::AmpStatus>& st) {
    // Two layers can fail. A call that did not complete returns its own error unchanged; a
    // completed call must also carry the status "okay". Status "fail" with error "busy" from
    // AmpDelaySet becomes "AmpDelaySet answered fail: busy", and an empty status reads "answered
    // nothing".
    if (!st.Ok()) return st.Err();
    if (st->status() != "okay")
        return Error(std::string(call) + " answered " +
                     (st->status().empty() ? "nothing" : st->status()) +
                     (st->error().empty() ? "" : ": " + st->error()));
    ctx.out << "okay\n";
    return common::Ok();
}

// "frequency,gain,quality,type": one stage of a biquads request.
common::Result<ovra::AmpBiquad> parseStage(std::string_view text) {
    // Splits at each comma and keeps empty fields, so a missing or surplus comma changes the
    // number of parts and is caught by the size check below.
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const auto comma = text.find(',', from);
        // On the last field comma is npos; npos - from is still a huge length, which substr cuts
        // to the end of the text. For "1000,-3.5,0.71,4" the commas at 4, 9 and 14 give "1000",
        // "-3.5", "0.71" and, from position 15, "4".
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    if (parts.size() != 4)
        return usage("stage '" + std::string(text) + "': expected frequency,gain,quality,type");
    auto freq = ParseNumber<std::int32_t>("frequency", parts[0], 0, 65535);
    if (!freq.Ok()) return freq.Err();
    // lowest() is the most negative float. min() would be the smallest positive one and would shut
    // out cuts such as -3.5.
    auto gain = ParseNumber<float>("gain", parts[1], std::numeric_limits<float>::lowest(),
                                   std::numeric_limits<float>::max());
    if (!gain.Ok()) return gain.Err();
    auto quality = ParseNumber<float>("quality", parts[2], std::numeric_limits<float>::lowest(),
                                      std::numeric_limits<float>::max());
    if (!quality.Ok()) return quality.Err();
    auto type = parseType(parts[3]);
    if (!type.Ok()) return type.Err();
    // Channel and stage index stay unset here, because the text holds neither; the biquads handler
    // fills them in for each stage.
    ovra::AmpBiquad b;
    b.set_frequency(*freq);
    b.set_gain(*gain);
    b.set_quality(*quality);
    b.set_type(*type);
    return b;
}

// Shared by all five commands, which call it first so that the channel is the first positional
// argument. The bounds are those of the type itself: no channel layout is checked on this side.
template <class V>
CLI::Option* addChannel(CLI::App* cmd, V& value) {
    return AddNumber<std::int32_t>(cmd, "channel", value, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max())
        ->required();
}

// biquad: one filter stage.
void addBiquad(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd = tree.Add(
        root, "biquad", "set one filter stage live",
        "Calls AmpBiquadSet. Gain in dB, quality as a number (0.71); type by its name in the\n"
        "schema (HIGHPASS1, EQUALIZER, ...) or its number. The service keeps the latest value\n"
        "of each stage and sends it to the amplifier in the background; it answers \"okay\"\n"
        "also for a channel or stage outside the amplifier's layout (nothing is sent then).\n"
        "Example: ovractl biquad 0 3 1000 -3.5 0.71 HIGHPASS1");
    // The slots follow the order of the arguments: channel, stage, frequency, gain, quality, type.
    // Options are parsed into them after this function has returned, so they live on the heap and
    // the handler's copy of the pointer keeps them alive. A change of order must be made in the
    // type, the registrations and the handler together.
    auto v = std::make_shared<std::tuple<std::int32_t, std::int32_t, std::int32_t, float, float,
                                         ovra::AmpBiquad::BiquadType>>();
    addChannel(cmd, std::get<0>(*v));
    AddNumber<std::int32_t>(cmd, "stage", std::get<1>(*v), std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max())
        ->required();
    AddNumber<std::int32_t>(cmd, "frequency", std::get<2>(*v), 0, 65535)->required();
    AddNumber<float>(cmd, "gain", std::get<3>(*v))->required();
    AddNumber<float>(cmd, "quality", std::get<4>(*v))->required();
    AddParsed(cmd, "type", std::get<5>(*v), parseType, "TYPE")->required();
    tree.OnRun(cmd, [v](Context& ctx) {
        ovra::AmpBiquad req;
        req.set_channel(std::get<0>(*v));
        // For "biquad 0 3 1000 -3.5 0.71 HIGHPASS1" the channel is 0 and this index is 3. The
        // stage is sent as typed, without an offset.
        req.set_ibiquad(std::get<1>(*v));
        req.set_frequency(std::get<2>(*v));
        req.set_gain(std::get<3>(*v));
        req.set_quality(std::get<4>(*v));
        req.set_type(std::get<5>(*v));
        return answer(ctx, "AmpBiquadSet", ctx.Client().AmpBiquadSet(req));
    });
}

// biquads: all stages of a channel in one message.
void addBiquads(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd = tree.Add(
        root, "biquads", "set the filter stages of a channel at once",
        "Calls AmpBiquadsSet with one stage per argument, \"frequency,gain,quality,type\", "
        "in\nstage order; the service sends them to the amplifier in one message before it "
        "answers\nand fails when the amplifier refuses them. Gains beyond +-12 dB are "
        "clamped.\nExample: ovractl biquads 0 1000,-3.5,0.71,4 2000,3,1,EQUALIZER");
    // What the command line fills in for one run. An empty len means that --len was not given,
    // which differs from --len 0.
    struct Args {
        std::int32_t channel = 0;
        std::vector<ovra::AmpBiquad> stages;
        std::optional<std::int32_t> len;
    };
    auto a = std::make_shared<Args>();
    addChannel(cmd, a->channel);
    // parseStage turns an argument into one entry. The position in this vector becomes the stage
    // index in the request, so the order of the arguments matters.
    AddParsed(cmd, "stage", a->stages, parseStage, "F,GAIN,Q,TYPE")->required();
    AddNumber<std::int32_t>(cmd, "--len", a->len, 0, 255)
        ->description("the stage count to announce instead of the number given (checks)");
    tree.OnRun(cmd, [a](Context& ctx) {
        ovra::AmpBiquads req;
        req.set_channel(a->channel);
        for (std::size_t i = 0; i < a->stages.size(); ++i) {
            ovra::AmpBiquad* b = req.add_biquads();
            *b = a->stages[i];
            // These two must follow the assignment above, which replaces the whole message and
            // would wipe them. The first stage gets index 0, the second index 1, and each repeats
            // the channel of the request.
            b->set_channel(a->channel);
            b->set_ibiquad(static_cast<std::int32_t>(i));
        }
        // Two stages without --len announce 2; with --len 5 the request still holds two stages but
        // announces 5.
        req.set_len(a->len.value_or(req.biquads_size()));
        return answer(ctx, "AmpBiquadsSet", ctx.Client().AmpBiquadsSet(req));
    });
}

// mixer: the levels of an output.
void addMixer(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd = tree.Add(
        root, "mixer", "set the mixer levels of an output live",
        "Calls AmpMixerSet with one level per input, in input order. The service sends whole\n"
        "numbers (levels are truncated toward zero).");
    auto channel = std::make_shared<std::int32_t>();
    // A vector, since the number of inputs is not fixed here; at least one level is required.
    auto levels = std::make_shared<std::vector<float>>();
    addChannel(cmd, *channel);
    AddNumber<float>(cmd, "level", *levels)->required();
    tree.OnRun(cmd, [channel, levels](Context& ctx) {
        ovra::AmpMixer req;
        req.set_channel(*channel);
        // Appending keeps the order typed, so the first level belongs to the first input. The
        // levels leave here as floats, with their fractions.
        for (const float level : *levels) req.add_output(level);
        return answer(ctx, "AmpMixerSet", ctx.Client().AmpMixerSet(req));
    });
}

// limiter: the four values of an output.
void addLimiter(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd = tree.Add(root, "limiter", "set the limiter of an output live",
                             "Calls AmpLimitSet with the four values.");
    auto channel = std::make_shared<std::int32_t>();
    // The indices mean gain, threshold, attack and release, in that order, both in the
    // registrations and in the handler. All four have the same type, so the compiler would not
    // notice a swap.
    auto values = std::make_shared<std::array<float, 4>>();
    addChannel(cmd, *channel);
    AddNumber<float>(cmd, "gain", (*values)[0])->required();
    AddNumber<float>(cmd, "threshold", (*values)[1])->required();
    AddNumber<float>(cmd, "attack", (*values)[2])->required();
    AddNumber<float>(cmd, "release", (*values)[3])->required();
    tree.OnRun(cmd, [channel, values](Context& ctx) {
        ovra::AmpLimit req;
        req.set_channel(*channel);
        req.set_gain((*values)[0]);
        req.set_threshold((*values)[1]);
        req.set_attack((*values)[2]);
        req.set_release((*values)[3]);
        return answer(ctx, "AmpLimitSet", ctx.Client().AmpLimitSet(req));
    });
}

// delay: the samples of an output.
void addDelay(CommandTree& tree, CLI::App& root) {
    CLI::App* cmd =
        tree.Add(root, "delay", "set the delay of an output live",
                 "Calls AmpDelaySet with the delay in samples. The amplifier takes no bypass live: "
                 "the\nservice ignores --bypass, which is sent only for completeness.");
    // Holds channel, samples and bypass. make_shared value-initialises the tuple, so bypass is
    // false unless the flag is given.
    auto req = std::make_shared<std::tuple<std::int32_t, std::int32_t, bool>>();
    addChannel(cmd, std::get<0>(*req));
    // A delay cannot be negative, so the range starts at 0; the upper bound is only that of the
    // type.
    AddNumber<std::int32_t>(cmd, "samples", std::get<1>(*req), 0,
                            std::numeric_limits<std::int32_t>::max())
        ->required();
    cmd->add_flag("--bypass", std::get<2>(*req), "set the request's bypass flag");
    tree.OnRun(cmd, [req](Context& ctx) {
        ovra::AmpDelay d;
        d.set_channel(std::get<0>(*req));
        d.set_sample(std::get<1>(*req));
        d.set_bypass(std::get<2>(*req));
        return answer(ctx, "AmpDelaySet", ctx.Client().AmpDelaySet(d));
    });
}

}  // namespace

// Only registers the commands. No request is built or sent until the handler given to OnRun is run
// for the command chosen.
void AddLiveCommands(CommandTree& tree) {
    CLI::App& root = tree.Root();
    addBiquad(tree, root);
    addBiquads(tree, root);
    addMixer(tree, root);
    addLimiter(tree, root);
    addDelay(tree, root);
}

}  // namespace ovractl
