/*
 * Turns JSON module elements into small byte records and adds them to an image at addresses
 * computed from the layout. The encoders are templates over a view, so a tree from jsonpath and a
 * FastJson node list run through the same code; EncodeElement and EncodeFast only wrap their node
 * in the right view and pass on the kind. An encoder reads the channel, checks it against the
 * layout, packs the parameters and calls Add. A record that falls outside the layout is skipped
 * with an optional trace line, not reported as an error, so the remaining elements still get
 * encoded.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "FastJson.h"
#include "Modules.h"

namespace eq_legacy {
namespace detail {
namespace {

using jsonpath::Json;

// Codes computed from numbers are rounded to the nearest integer (halves up), so that every
// value the decoder writes encodes back to the code it came from. Out-of-range values saturate
// before their low bits are kept.
std::int64_t roundCode(double x) {
    // Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2. Rounding matters because
    // decoded floats fall slightly off: 0.71 is written as 0.7099999785423279, which times 100
    // would truncate to 70 instead of 71.
    const double r = std::floor(x + 0.5);
    if (std::isnan(r)) return 0;
    // This is 2^63. The largest 64-bit integer has no exact double, so the upper test must be >=,
    // while -2^63 is itself representable and may be cast. Casting a value beyond these bounds
    // would be undefined.
    constexpr double kLimit = 9223372036854775808.0;
    if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (r < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Negative values give their two's complement byte: -35 has low byte 0xDD and high byte 0xFF.
std::uint8_t low8(std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t high8(std::int64_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// The decimal integer a mixer row name stands for; any other name is row 0.
std::int64_t keyInt(std::string_view name) {
    // The whole name must be consumed, so "12a", "+3" and a number too large for 64 bits count as
    // no number and give 0.
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (name.empty() || ec != std::errc() || p != name.data() + name.size()) return 0;
    return v;
}

// One element of a parsed document, seen through either parser.
struct JsonView {
    // Not owned; null stands for an element that was not found, and Find passes it on, so lookups
    // can be chained without checks.
    const Json* node;

    JsonView Find(std::string_view path) const {
        return {node == nullptr ? nullptr : jsonpath::Find(*node, path)};
    }
    std::int64_t Int() const { return jsonpath::IntOf(node); }
    std::int64_t Int(std::string_view path) const { return Find(path).Int(); }
    double Number(std::string_view path) const { return jsonpath::NumberOf(Find(path).node); }
    bool IsArray() const { return node != nullptr && node->is_array(); }
    bool IsObject() const { return node != nullptr && node->is_object(); }
    std::size_t Size() const { return node == nullptr ? 0 : node->size(); }
    template <class Fn>
    void Elements(Fn&& fn) const {
        // Dereferences the node, so call it only after IsArray has returned true; Members likewise
        // needs IsObject.
        for (const Json& e : *node) fn(JsonView{&e});
    }
    template <class Fn>
    void Members(Fn&& fn) const {
        for (const auto& [k, v] : node->items()) fn(std::string_view(k), JsonView{&v});
    }
};

// Offers the same operations as JsonView, which is what lets one set of encoder templates serve
// both; an operation used by an encoder must exist in both. The document is only pointed to and
// must outlive the view.
struct FastView {
    const FastJson* doc;
    std::uint32_t i;

    bool missing() const { return i == FastJson::kNone; }
    // A missing node stays missing, and IntOf and NumberOf read it as 0. Through this view an
    // element without "channel" is therefore handled as channel 0.
    FastView Find(std::string_view path) const { return {doc, doc->Find(i, path)}; }
    std::int64_t Int() const { return doc->IntOf(i); }
    std::int64_t Int(std::string_view path) const { return Find(path).Int(); }
    double Number(std::string_view path) const { return doc->NumberOf(doc->Find(i, path)); }
    bool IsArray() const { return !missing() && doc->At(i).type == FastJson::Type::Array; }
    bool IsObject() const { return !missing() && doc->At(i).type == FastJson::Type::Object; }
    std::size_t Size() const {
        // The children form a linked list with no stored count, so this walks them all.
        std::size_t n = 0;
        if (!missing())
            for (auto c = doc->At(i).first; c != FastJson::kNone; c = doc->At(c).next) ++n;
        return n;
    }
    template <class Fn>
    void Elements(Fn&& fn) const {
        // Reads the node without testing for a missing one, so IsArray or IsObject must have been
        // checked first.
        for (auto c = doc->At(i).first; c != FastJson::kNone; c = doc->At(c).next)
            fn(FastView{doc, c});
    }
    template <class Fn>
    void Members(Fn&& fn) const {
        for (auto c = doc->At(i).first; c != FastJson::kNone; c = doc->At(c).next)
            fn(doc->At(c).key, FastView{doc, c});
    }
};

// Returns void so that encoders can write `return refuse(...)` to report and leave in one
// statement. With a null trace the record is dropped silently.
void refuse(std::FILE* trace, const char* module, const char* what, std::int64_t value) {
    if (trace != nullptr) {
        std::fprintf(trace, "%s record skipped: %s %lld is outside the layout\r\n", module, what,
                     static_cast<long long>(value));
    }
}

// The count is widened to a signed 64-bit value, so a negative index is compared as negative and a
// huge one is not cut to 32 bits before the test.
bool inRange(std::int64_t v, std::uint32_t count) { return v >= 0 && v < std::int64_t{count}; }

// The index is narrowed to 32 bits, so it must have passed inRange first.
std::uint32_t addr(std::uint32_t base, std::uint32_t stride, std::int64_t index) {
    return base + stride * static_cast<std::uint32_t>(index);
}

// Adds one mixer row at `row`; rows outside the layout and rows longer than a mixer row are
// skipped.
template <class V>
void addMixerRow(const Layout& l, std::int64_t row, V levels, hexa::Image& image,
                 std::FILE* trace) {
    if (!inRange(row, l.outputChannelNum)) return refuse(trace, "mixer", "row", row);
    std::vector<std::uint8_t> bytes;
    if (levels.IsArray()) {
        const std::size_t n = levels.Size();
        // A longer row would run on into the cells of the next output, because rows lie
        // inputChannelNum bytes apart. A shorter one supplies just its leading cells.
        if (n > l.inputChannelNum)
            return refuse(trace, "mixer", "row length", static_cast<std::int64_t>(n));
        bytes.reserve(n);
        levels.Elements([&](V v) { bytes.push_back(low8(v.Int())); });
    }
    // A value that is not an array arrives here with no bytes and is still traced and passed to
    // Add.
    if (trace != nullptr) {
        std::fprintf(trace, "mixer key %lld, mixer [", static_cast<long long>(row));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            std::fprintf(trace, "%s%d", i == 0 ? "" : " ", static_cast<std::int8_t>(bytes[i]));
        std::fprintf(trace, "]\n");
    }
    (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row), bytes);
}

template <class V>
void encodeGain(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    std::uint32_t at = 0;
    // Tested before the range check because the main gain has an address of its own, apart from
    // the per-channel records.
    if (ch == kMainGainChannel) {
        at = l.mainGainBase;
    } else if (inRange(ch, l.outputChannelNum)) {
        at = addr(l.gainBase, Layout::kGainSize, ch);
    } else {
        return refuse(trace, "gain", "channel", ch);
    }
    // The decoder writes this gain as text with one decimal: "-3.5" becomes -35, stored as 0xFF,
    // 0xDD.
    const std::int64_t g = roundCode(e.Number("param.gain") * 10);
    // Position goes to the high nibble and type to the low one: position 3 with type 2 gives 0x32.
    // A position of 18 keeps its low four bits and is stored as 2.
    const std::int64_t pos = e.Int("param.spkPos");
    const std::int64_t type = e.Int("param.spkType");
    // Only the low bits count: computed on bytes so that no value can overflow.
    const auto spk = static_cast<std::uint8_t>(low8(pos) * 16 + (type & 0x0F));
    // The channel is not in the record; it is expressed by the address alone. Bit 1 is mute and
    // bit 0 invert, and a nonzero number of either sign sets the bit.
    const std::array<std::uint8_t, 4> rec = {
        static_cast<std::uint8_t>((e.Int("param.mute") != 0 ? 2 : 0) |
                                  (e.Int("param.invert") != 0 ? 1 : 0)),
        high8(g), low8(g), spk};
    if (trace != nullptr) {
        std::fprintf(trace, "CHPos %lld %lld %d\n", static_cast<long long>(pos),
                     static_cast<long long>(type), spk);
    }
    (void)image.Add(at, rec);
}

template <class V>
void encodeBiquad(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    const V stages = e.Find("param.biquad");
    // Without stages there is nothing to place, so this returns before the channel is checked and
    // leaves no trace line.
    if (!stages.IsArray() || stages.Size() == 0) return;
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "biquad", "channel", ch);
    stages.Elements([&](V s) {
        const std::int64_t index = s.Int("iBiquad");
        // Leaves the lambda only: a stage with a bad index is skipped and the following ones are
        // still encoded. The address follows from iBiquad, not from the position in the array, so
        // stages may come in any order or be left out.
        if (!inRange(index, l.hpBiquadNum)) return refuse(trace, "biquad", "iBiquad", index);
        // Frequency is stored whole, quality in hundredths and gain in tenths, matching
        // AppendBiquad.
        const std::int64_t f = roundCode(s.Number("frequency"));
        const std::int64_t q = roundCode(s.Number("quality") * 100);
        const std::int64_t g = roundCode(s.Number("gain") * 10);
        // The inverse of AppendBiquad. Quality 0.71 is 71: 71 >> 2 = 17 fills the third byte, and
        // the remaining 3 goes to the top two bits of the fourth, above the type. Gain 3.0 is 30
        // and is stored as 150; -12.8 is -128, whose low byte 128 plus 120 gives 248.
        const std::array<std::uint8_t, 6> rec = {
            high8(f),
            low8(f),
            low8(q >> 2),
            static_cast<std::uint8_t>((q & 0x03) << 6 | (s.Int("type") & 0x3F)),
            static_cast<std::uint8_t>(low8(g) + 120),
            static_cast<std::uint8_t>((s.Int("bBypass") != 0 ? 0x80 : 0) |
                                      (s.Int("order") & 0x0F) << 3 | (s.Int("filterType") & 0x0F))};
        if (trace != nullptr) {
            // The trace shows the low 32 bits as a signed number, so a gain of -35 prints as -35.
            std::fprintf(trace, "C: %lld, I: %lld frequence %d Gain %d\r\n ",
                         static_cast<long long>(ch), static_cast<long long>(index),
                         static_cast<std::int32_t>(f & 0xFFFFFFFF),
                         static_cast<std::int32_t>(g & 0xFFFFFFFF));
        }
        (void)image.Add(addr(addr(0, l.BiquadChannelSize(), ch), Layout::kBiquadSize, index), rec);
    });
}

template <class V>
void encodeMixer(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const V mixer = e.Find("param.mixer");
    // Collected for the closing trace line only. A row that addMixerRow refuses is listed as well.
    std::string keys;
    if (mixer.IsObject()) {
        // Member names are row numbers; a name that is no number is row 0.
        mixer.Members([&](std::string_view name, V levels) {
            addMixerRow(l, keyInt(name), levels, image, trace);
            if (!keys.empty()) keys.push_back(' ');
            keys += name;
        });
    } else if (mixer.IsArray()) {
        // The decoded form: rows in order from row 0.
        std::int64_t row = 0;
        // The position is the row number, and it advances past refused rows too, so later rows
        // keep their place.
        mixer.Elements([&](V levels) {
            addMixerRow(l, row, levels, image, trace);
            keys += (row == 0 ? "" : " ") + std::to_string(row);
            ++row;
        });
    } else {
        // Neither an object nor an array: nothing is added and nothing is traced.
        return;
    }
    if (trace != nullptr) std::fprintf(trace, "get the mixer keys [%s]\n", keys.c_str());
}

template <class V>
void encodeMixer2(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    // Sets a single cell of the matrix that encodeMixer fills by rows: the channel picks the
    // output row and "input" the byte within it. Both need checking, since an input that is too
    // large would land in another row.
    const std::int64_t row = e.Int("channel");
    const std::int64_t input = e.Int("param.input");
    if (!inRange(row, l.outputChannelNum)) return refuse(trace, "mixer2", "channel", row);
    if (!inRange(input, l.inputChannelNum)) return refuse(trace, "mixer2", "input", input);
    const std::array<std::uint8_t, 1> cell = {low8(e.Int("param.gain"))};
    (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row) + static_cast<std::uint32_t>(input),
                    cell);
}

template <class V>
void encodeDelay(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "delay", "channel", ch);
    const std::int64_t sample = e.Int("param.sample");
    // Low byte first, as the delay decoder reads it: 300 is stored as 0x2C, 0x01.
    const std::array<std::uint8_t, 2> rec = {low8(sample), high8(sample)};
    (void)image.Add(addr(l.delayBase, Layout::kDelaySize, ch), rec);
}

template <class V>
void encodeLimiter(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "limiter", "channel", ch);
    const std::uint32_t at = addr(l.limiterBase, Layout::kLimiterSize, ch);
    // Release is stored in steps of ten and the division drops the remainder: 2550 gives 255,
    // while 255 gives 25 and decodes as 250. The decoder's "bypass" member is not read back.
    const std::array<std::uint8_t, 4> rec = {
        low8(e.Int("param.gain")), low8(e.Int("param.threshold")), low8(e.Int("param.attack")),
        low8(e.Int("param.release") / 10)};
    if (trace != nullptr) std::fprintf(trace, "Source address: 0x%X\n", at);
    (void)image.Add(at, rec);
}

template <class V>
void encodeSource(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    // The region holds channel 0 only.
    if (ch != 0) return refuse(trace, "source", "channel", ch);
    const std::array<std::uint8_t, 3> rec = {low8(e.Int("param.main")), low8(e.Int("param.mixer")),
                                             low8(e.Int("param.gain"))};
    if (trace != nullptr) std::fprintf(trace, "Loudness address: 0x%X\n", l.sourceBase);
    (void)image.Add(l.sourceBase, rec);
}

template <class V>
void encodeLoudness(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    if (ch != 0) return refuse(trace, "loudness", "channel", ch);
    const std::array<std::uint8_t, 1> rec = {low8(e.Int("param.loudness"))};
    if (trace != nullptr) std::fprintf(trace, "Loudness address: 0x%X\n", l.loudnessBase);
    (void)image.Add(l.loudnessBase, rec);
}

template <class V>
void encodePhase(const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    const std::int64_t ch = e.Int("channel");
    if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "phase", "channel", ch);
    const std::int64_t phase = e.Int("param.phase");
    const std::int64_t freq = e.Int("param.frequency");
    // High byte first for both values, the order in which the phase decoder reads them.
    const std::array<std::uint8_t, 4> rec = {high8(phase), low8(phase), high8(freq), low8(freq)};
    (void)image.Add(addr(l.phaseBase, Layout::kPhaseSize, ch), rec);
}

template <class V>
void encode(EncoderKind kind, const Layout& l, V e, hexa::Image& image, std::FILE* trace) {
    // There is no default case, so a kind without a case here would add nothing to the image.
    switch (kind) {
        case EncoderKind::Gain:
            return encodeGain(l, e, image, trace);
        case EncoderKind::Biquad:
            return encodeBiquad(l, e, image, trace);
        case EncoderKind::Mixer:
            return encodeMixer(l, e, image, trace);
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

// Expects an element already parsed by jsonpath; Encoder::Encode comes through here.
void ModuleEncoder::EncodeElement(const Json& element, hexa::Image& image, std::FILE* trace) const {
    encode(kind_, layout_, JsonView{&element}, image, trace);
}

// `element` is a node index within `doc`, which must come from a Parse that returned true.
void ModuleEncoder::EncodeFast(const FastJson& doc, std::uint32_t element, hexa::Image& image,
                               std::FILE* trace) const {
    encode(kind_, layout_, FastView{&doc, element}, image, trace);
}

ModuleTable<Encoder> MakeEncoders(const Layout& l) {
    ModuleTable<Encoder> t;
    // These names match those in MakeDecoders, plus "mixer2", which is encode-only: its cells come
    // back as part of "mixer".
    const std::pair<const char*, EncoderKind> kinds[] = {
        {"gain", EncoderKind::Gain},     {"biquad", EncoderKind::Biquad},
        {"mixer", EncoderKind::Mixer},   {"mixer2", EncoderKind::Mixer2},
        {"delay", EncoderKind::Delay},   {"limiter", EncoderKind::Limiter},
        {"source", EncoderKind::Source}, {"loudness", EncoderKind::Loudness},
        {"phase", EncoderKind::Phase},
    };
    for (const auto& [name, kind] : kinds)
        t.emplace_back(name, std::make_unique<ModuleEncoder>(l, kind));
    return t;
}

}  // namespace detail

common::Status Encoder::Encode(std::string_view element, hexa::Image& image) const {
    // Parsing comes before any encoding, so invalid text leaves the image unchanged.
    auto doc = jsonpath::Parse(element);
    if (!doc) {
        std::printf("Json is not valid!!!\n");
        return common::Error(common::ErrorKind::InvalidArgument, std::string(kEncoderJsonError));
    }
    EncodeElement(*doc, image, stdout);
    // Success means that the text parsed; a record refused for its channel or index is reported
    // only on stdout.
    return common::Ok();
}

}  // namespace eq_legacy
