/*
 * Packs parameter elements into small byte records and adds them to a hexa::Image at addresses
 * worked out from the Layout. The switch in encode picks a module function by EncoderKind; that
 * function checks the channel, row or index, builds the bytes and calls image.Add. ModuleEncoder
 * has two ways in: EncodeElement takes an element of a document already read, while Encode first
 * reads one element's text with the thread's DocReader. Stages, mixer rows and levels stay in the
 * ParsedDoc and an element holds only offsets into it, so both must come from the same read.
 * Records outside the layout are dropped with a trace line and do not become an error.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "Modules.h"

namespace eq {
namespace detail {
namespace {

// Codes computed from numbers are rounded to the nearest integer (halves up), so that every
// value the decoder writes encodes back to the code it came from. Out-of-range values saturate
// before their low bits are kept.
std::int64_t roundCode(double x) {
    // Halves go up for negative values too: 2.5 gives 3 and -2.5 gives -2.
    const double r = std::floor(x + 0.5);
    // Must come before the cast, because converting NaN to an integer is undefined.
    if (std::isnan(r)) return 0;
    // This is 2^63, which a double holds exactly while the largest int64 is not representable.
    // Hence >= at the upper end, and < at the lower one, where -2^63 itself is a valid result.
    constexpr double kLimit = 9223372036854775808.0;
    if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (r < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Both helpers cut bits and do not saturate: 300 (0x12C) gives low8 44 and high8 1. Negative
// values come out in two's complement, so -1 gives 0xFF from either.
std::uint8_t low8(std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t high8(std::int64_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// The decimal integer a mixer row name stands for; any other name is row 0.
std::int64_t keyInt(std::string_view name) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    // from_chars stops at the first character that does not fit, so the end pointer is compared to
    // reject names such as "3a". Overflow is reported in ec. A name like "-1" does parse and is
    // turned away later by inRange.
    if (name.empty() || ec != std::errc() || p != name.data() + name.size()) return 0;
    return v;
}

// Reports a dropped record. With a null trace the record is dropped silently.
void refuse(std::FILE* trace, const char* module, const char* what, std::int64_t value) {
    if (trace != nullptr) {
        std::fprintf(trace, "%s record skipped: %s %lld is outside the layout\r\n", module, what,
                     static_cast<long long>(value));
    }
}

// Valid values run from 0 to count - 1. The test uses the full 64 bits, before addr narrows the
// index.
bool inRange(std::int64_t v, std::uint32_t count) { return v >= 0 && v < std::int64_t{count}; }

// The index must have passed inRange first: the cast keeps 32 bits, so 4294967296 would turn into
// index 0.
std::uint32_t addr(std::uint32_t base, std::uint32_t stride, std::int64_t index) {
    return base + stride * static_cast<std::uint32_t>(index);
}

// Adds one mixer row at `row`; rows outside the layout and rows longer than a mixer row are
// skipped.
void addMixerRow(const Layout& l, std::int64_t row, const ParsedDoc& doc, const MixerRow& levels,
                 hexa::Image& image, std::FILE* trace) {
    if (!inRange(row, l.outputChannelNum)) return refuse(trace, "mixer", "row", row);
    std::span<const std::uint8_t> bytes;
    if (levels.levelsArray) {
        const std::size_t n = levels.levelsCount;
        // Rows lie end to end, inputChannelNum bytes apart, so a longer row would run into the
        // next one. A shorter row is accepted and covers only the first n inputs.
        if (n > l.inputChannelNum)
            return refuse(trace, "mixer", "row length", static_cast<std::int64_t>(n));
        bytes = std::span(doc.levels).subspan(levels.levelsAt, n);
    }
    if (trace != nullptr) {
        std::fprintf(trace, "mixer key %lld, mixer [", static_cast<long long>(row));
        // Levels are shown as signed bytes, so 0xFF prints as -1.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            std::fprintf(trace, "%s%d", i == 0 ? "" : " ", static_cast<std::int8_t>(bytes[i]));
        std::fprintf(trace, "]\n");
    }
    (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row), bytes);
}

// Slots of Element::param per module: see DocReader.h.
void encodeGain(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    std::uint32_t at = 0;
    // The main gain has a record of its own outside the per-output table, so its channel number is
    // tested before the range check.
    if (ch == kMainGainChannel) {
        at = l.mainGainBase;
    } else if (inRange(ch, l.outputChannelNum)) {
        at = addr(l.gainBase, Layout::kGainSize, ch);
    } else {
        return refuse(trace, "gain", "channel", ch);
    }
    // The gain is stored in tenths as 16 bits, high byte first: -3.2 becomes -32, which is 0xFF
    // 0xE0.
    const std::int64_t g = roundCode(e.param[0].d * 10);
    // Position and type share one byte, position in the upper four bits: position 3 with type 2
    // gives 0x32. Higher bits fall away, so position 18 is stored as 2.
    const std::int64_t pos = e.param[3].i;
    const std::int64_t type = e.param[4].i;
    // Only the low bits count: computed on bytes so that no value can overflow.
    const auto spk = static_cast<std::uint8_t>(low8(pos) * 16 + (type & 0x0F));
    // In the first byte bit 1 is param[1] and bit 0 is param[2], so both set gives 3.
    const std::array<std::uint8_t, 4> rec = {
        static_cast<std::uint8_t>((e.param[1].i != 0 ? 2 : 0) | (e.param[2].i != 0 ? 1 : 0)),
        high8(g), low8(g), spk};
    if (trace != nullptr) {
        std::fprintf(trace, "CHPos %lld %lld %d\n", static_cast<long long>(pos),
                     static_cast<long long>(type), spk);
    }
    (void)image.Add(at, rec);
}

void encodeBiquad(const Layout& l, const ParsedDoc& doc, const Element& e, hexa::Image& image,
                  std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    // An element without stages ends here, before the channel check, so even a bad channel leaves
    // no trace line.
    if (!e.stagesArray || e.stagesCount == 0) return;
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "biquad", "channel", ch);
    for (const Stage& s : std::span(doc.stages).subspan(e.stagesAt, e.stagesCount)) {
        // The slot comes from the stage's own index and not from its place in the array, so stages
        // may come in any order or be left out. A bad index drops that stage alone.
        const std::int64_t index = s[kIBiquad].i;
        if (!inRange(index, l.hpBiquadNum)) {
            refuse(trace, "biquad", "iBiquad", index);
            continue;
        }
        const std::int64_t f = roundCode(s[kFrequency].d);
        // Quality is kept in hundredths with 10 bits. 0.71 gives 71: the third byte takes 71 >> 2
        // = 17, and the low two bits (3) go to the top of the fourth byte, above the six bits of
        // type. From 10.24 upward the value wraps.
        const std::int64_t q = roundCode(s[kQuality].d * 100);
        // Gain is in tenths, biased by 120 when packed: 3.0 gives 30 + 120 = 150 and -12.0 gives
        // 0. The sum is cut to one byte, so gains outside -12.0 to 13.5 wrap.
        const std::int64_t g = roundCode(s[kGain].d * 10);
        const std::array<std::uint8_t, 6> rec = {
            high8(f),
            low8(f),
            low8(q >> 2),
            static_cast<std::uint8_t>((q & 0x03) << 6 | (s[kType].i & 0x3F)),
            static_cast<std::uint8_t>(low8(g) + 120),
            static_cast<std::uint8_t>((s[kBBypass].i != 0 ? 0x80 : 0) | (s[kOrder].i & 0x0F) << 3 |
                                      (s[kFilterType].i & 0x0F))};
        if (trace != nullptr) {
            std::fprintf(trace, "C: %lld, I: %lld frequence %d Gain %d\r\n ",
                         static_cast<long long>(ch), static_cast<long long>(index),
                         static_cast<std::int32_t>(f & 0xFFFFFFFF),
                         static_cast<std::int32_t>(g & 0xFFFFFFFF));
        }
        (void)image.Add(addr(addr(0, l.BiquadChannelSize(), ch), Layout::kBiquadSize, index), rec);
    }
}

void encodeMixer(const Layout& l, const ParsedDoc& doc, const Element& e, hexa::Image& image,
                 std::FILE* trace) {
    // A view into doc.rows; with no rows it is empty and the loops below do nothing.
    const auto rows = std::span(doc.rows).subspan(e.rowsAt, e.rowsCount);
    std::string keys;
    if (e.mixer == MixerForm::Object) {
        // Member names are row numbers; a name that is no number is row 0.
        for (const MixerRow& r : rows) {
            // Several names that are not numbers all aim at row 0 and are added in document order.
            addMixerRow(l, keyInt(r.name), doc, r, image, trace);
            if (trace == nullptr) continue;
            if (!keys.empty()) keys.push_back(' ');
            keys += r.name;
        }
    } else if (e.mixer == MixerForm::Array) {
        // The decoded form: rows in order from row 0.
        std::int64_t row = 0;
        // The row number advances even when a row is refused, so the position in the array alone
        // decides where a row goes.
        for (const MixerRow& r : rows) {
            addMixerRow(l, row, doc, r, image, trace);
            if (trace != nullptr) keys += (row == 0 ? "" : " ") + std::to_string(row);
            ++row;
        }
    } else {
        return;
    }
    if (trace != nullptr) std::fprintf(trace, "get the mixer keys [%s]\n", keys.c_str());
}

// Writes one cell of the same matrix that encodeMixer fills by rows. With 16 inputs, row 2 and
// input 3 land at mixerBase + 35.
void encodeMixer2(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t row = e.channel.i;
    const std::int64_t input = e.param[1].i;
    if (!inRange(row, l.outputChannelNum)) return refuse(trace, "mixer2", "channel", row);
    // An input past the end of the row would address a cell of the next row.
    if (!inRange(input, l.inputChannelNum)) return refuse(trace, "mixer2", "input", input);
    const std::array<std::uint8_t, 1> cell = {low8(e.param[0].i)};
    (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row) + static_cast<std::uint32_t>(input),
                    cell);
}

void encodeDelay(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "delay", "channel", ch);
    const std::int64_t sample = e.param[0].i;
    // Low byte first, the reverse of gain and phase: 258 is stored as 2, 1.
    const std::array<std::uint8_t, 2> rec = {low8(sample), high8(sample)};
    (void)image.Add(addr(l.delayBase, Layout::kDelaySize, ch), rec);
}

void encodeLimiter(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "limiter", "channel", ch);
    const std::uint32_t at = addr(l.limiterBase, Layout::kLimiterSize, ch);
    // The fourth value is divided by 10, dropping the remainder, before its low byte is kept: 255
    // gives 25, 2550 gives 255, and 2560 wraps to 0.
    const std::array<std::uint8_t, 4> rec = {low8(e.param[0].i), low8(e.param[1].i),
                                             low8(e.param[2].i), low8(e.param[3].i / 10)};
    if (trace != nullptr) std::fprintf(trace, "Source address: 0x%X\n", at);
    (void)image.Add(at, rec);
}

void encodeSource(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    // A missing channel reads as 0, so an element without one is accepted here and in
    // encodeLoudness.
    const std::int64_t ch = e.channel.i;
    // The region holds channel 0 only.
    if (ch != 0) return refuse(trace, "source", "channel", ch);
    const std::array<std::uint8_t, 3> rec = {low8(e.param[0].i), low8(e.param[1].i),
                                             low8(e.param[2].i)};
    if (trace != nullptr) std::fprintf(trace, "Loudness address: 0x%X\n", l.sourceBase);
    (void)image.Add(l.sourceBase, rec);
}

void encodeLoudness(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    if (ch != 0) return refuse(trace, "loudness", "channel", ch);
    const std::array<std::uint8_t, 1> rec = {low8(e.param[0].i)};
    if (trace != nullptr) std::fprintf(trace, "Loudness address: 0x%X\n", l.loudnessBase);
    (void)image.Add(l.loudnessBase, rec);
}

void encodePhase(const Layout& l, const Element& e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.channel.i;
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "phase", "channel", ch);
    const std::int64_t phase = e.param[0].i;
    const std::int64_t freq = e.param[1].i;
    // Both values come from the truncated integer reading, so 99.9 is stored as 99, unlike the
    // rounded biquad frequency.
    const std::array<std::uint8_t, 4> rec = {high8(phase), low8(phase), high8(freq), low8(freq)};
    (void)image.Add(addr(l.phaseBase, Layout::kPhaseSize, ch), rec);
}

void encode(EncoderKind kind, const Layout& l, const ParsedDoc& doc, const Element& e,
            hexa::Image& image, std::FILE* trace) {
    // There is no default case: a kind without a case of its own would add nothing to the image.
    switch (kind) {
        case EncoderKind::Gain:
            return encodeGain(l, e, image, trace);
        case EncoderKind::Biquad:
            return encodeBiquad(l, doc, e, image, trace);
        case EncoderKind::Mixer:
            return encodeMixer(l, doc, e, image, trace);
        case EncoderKind::Mixer2:
            return encodeMixer2(l, e, image, trace);
        case EncoderKind::Delay:
            return encodeDelay(l, e, image, trace);
        case EncoderKind::Limiter:
            return encodeLimiter(l, e, image, trace);
        case EncoderKind::Source:
            return encodeSource(l, e, image, trace);
        case EncoderKind::Loudness:
            return encodeLoudness(l, e, image, trace);
        case EncoderKind::Phase:
            return encodePhase(l, e, image, trace);
    }
}

}  // namespace

// Does not look at e.invalidText; EqCodec::EqEncode tests it before calling.
void ModuleEncoder::EncodeElement(const ParsedDoc& doc, const Element& e, hexa::Image& image,
                                  std::FILE* trace) const {
    encode(kind_, layout_, doc, e, image, trace);
}

// Ok means that the text was read. An element refused for its channel or index still returns Ok
// with only a line on stdout.
common::Status ModuleEncoder::Encode(std::string_view element, hexa::Image& image) const {
    ParsedDoc doc;
    auto& reader = DocReader::ForThisThread();
    switch (reader.ReadElement(element, kind_, Limits::For(layout_), doc)) {
        case ReadResult::Read:
            break;
        case ReadResult::NotJson:
            std::printf("Json is not valid!!!\n");
            return common::Error(common::ErrorKind::InvalidArgument,
                                 std::string(kEncoderJsonError));
        case ReadResult::TooLong:
            std::printf("Json is refused: %s\n", reader.Refusal().c_str());
            return common::Error(common::ErrorKind::InvalidArgument, reader.Refusal());
    }
    // ReadElement appends to a document that started empty, so back() is the element just read.
    EncodeElement(doc, doc.elements.back(), image, stdout);
    return common::Ok();
}

ModuleTable<Encoder> MakeEncoders(const Layout& l) {
    ModuleTable<Encoder> t;
    const std::pair<const char*, EncoderKind> kinds[] = {
        {"gain", EncoderKind::Gain},     {"biquad", EncoderKind::Biquad},
        {"mixer", EncoderKind::Mixer},   {"mixer2", EncoderKind::Mixer2},
        {"delay", EncoderKind::Delay},   {"limiter", EncoderKind::Limiter},
        {"source", EncoderKind::Source}, {"loudness", EncoderKind::Loudness},
        {"phase", EncoderKind::Phase},
    };
    // EqCodec looks encoders up by these names, so they must match the encoder strings in kVisits;
    // a member whose name is not found is skipped there.
    for (const auto& [name, kind] : kinds)
        t.emplace_back(name, std::make_unique<ModuleEncoder>(l, kind));
    return t;
}

}  // namespace detail
}  // namespace eq
