#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "Modules.h"

namespace eq {
namespace detail {
namespace {

using jsonpath::Json;

// Codes computed from numbers are rounded to the nearest integer (halves up), so that every
// value the decoder writes encodes back to the code it came from. Out-of-range values saturate
// before their low bits are kept.
std::int64_t roundCode(double x) {
    const double r = std::floor(x + 0.5);
    if (std::isnan(r)) return 0;
    constexpr double kLimit = 9223372036854775808.0;
    if (r >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (r < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::uint8_t low8(std::int64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t high8(std::int64_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

std::int64_t intAt(const Json& e, std::string_view path) { return jsonpath::Int(e, path); }
double numberAt(const Json& e, std::string_view path) { return jsonpath::Number(e, path); }

void refuse(std::FILE* trace, const char* module, const char* what, std::int64_t value) {
    if (trace != nullptr) {
        std::fprintf(trace, "%s record skipped: %s %lld is outside the layout\r\n", module, what,
                     static_cast<long long>(value));
    }
}

bool inRange(std::int64_t v, std::uint32_t count) { return v >= 0 && v < std::int64_t{count}; }

std::uint32_t addr(std::uint32_t base, std::uint32_t stride, std::int64_t index) {
    return base + stride * static_cast<std::uint32_t>(index);
}

// An encoder made of one function over the parsed element.
template <class Fn>
class FnEncoder : public Encoder {
public:
    explicit FnEncoder(Fn fn) : fn_(std::move(fn)) {}
    void EncodeElement(const Json& element, hexa::Image& image, std::FILE* trace) const override {
        fn_(element, image, trace);
    }

private:
    Fn fn_;
};

template <class Fn>
std::unique_ptr<Encoder> makeEncoder(Fn fn) {
    return std::make_unique<FnEncoder<Fn>>(std::move(fn));
}

// Adds one mixer row at `row`; rows outside the layout and rows longer than a mixer row are
// skipped.
void addMixerRow(const Layout& l, std::int64_t row, const Json& levels, hexa::Image& image,
                 std::FILE* trace) {
    if (!inRange(row, l.outputChannelNum)) return refuse(trace, "mixer", "row", row);
    std::vector<std::uint8_t> bytes;
    if (levels.is_array()) {
        if (levels.size() > l.inputChannelNum)
            return refuse(trace, "mixer", "row length", static_cast<std::int64_t>(levels.size()));
        bytes.reserve(levels.size());
        for (const Json& v : levels) bytes.push_back(low8(jsonpath::IntOf(&v)));
    }
    if (trace != nullptr) {
        std::fprintf(trace, "mixer key %lld, mixer [", static_cast<long long>(row));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            std::fprintf(trace, i == 0 ? "%d" : " %d", static_cast<std::int8_t>(bytes[i]));
        std::fprintf(trace, "]\n");
    }
    (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row), bytes);
}

}  // namespace

ModuleTable<Encoder> MakeEncoders(const Layout& l) {
    ModuleTable<Encoder> t;
    t.emplace_back("gain", makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       std::uint32_t at = 0;
                       if (ch == kMainGainChannel) {
                           at = l.mainGainBase;
                       } else if (inRange(ch, l.outputChannelNum)) {
                           at = addr(l.gainBase, Layout::kGainSize, ch);
                       } else {
                           return refuse(trace, "gain", "channel", ch);
                       }
                       const std::int64_t g = roundCode(numberAt(e, "param.gain") * 10);
                       const std::int64_t pos = intAt(e, "param.spkPos");
                       const std::int64_t type = intAt(e, "param.spkType");
                       const std::uint8_t spk = low8(pos * 16 + (type & 0x0F));
                       const std::array<std::uint8_t, 4> rec = {
                           static_cast<std::uint8_t>((intAt(e, "param.mute") != 0 ? 2 : 0) |
                                                     (intAt(e, "param.invert") != 0 ? 1 : 0)),
                           high8(g), low8(g), spk};
                       if (trace != nullptr) {
                           std::fprintf(trace, "CHPos %lld %lld %d\n", static_cast<long long>(pos),
                                        static_cast<long long>(type), spk);
                       }
                       (void)image.Add(at, rec);
                   }));
    t.emplace_back(
        "biquad", makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
            const std::int64_t ch = intAt(e, "channel");
            const Json* stages = jsonpath::Find(e, "param.biquad");
            if (stages == nullptr || !stages->is_array() || stages->empty()) return;
            if (!inRange(ch, l.outputChannelNum)) return refuse(trace, "biquad", "channel", ch);
            for (const Json& s : *stages) {
                const std::int64_t index = intAt(s, "iBiquad");
                if (!inRange(index, l.hpBiquadNum)) {
                    refuse(trace, "biquad", "iBiquad", index);
                    continue;
                }
                const std::int64_t f = roundCode(numberAt(s, "frequency"));
                const std::int64_t q = roundCode(numberAt(s, "quality") * 100);
                const std::int64_t g = roundCode(numberAt(s, "gain") * 10);
                const std::array<std::uint8_t, 6> rec = {
                    high8(f),
                    low8(f),
                    low8(q >> 2),
                    static_cast<std::uint8_t>((q & 0x03) << 6 | (intAt(s, "type") & 0x3F)),
                    low8(g + 120),
                    static_cast<std::uint8_t>((intAt(s, "bBypass") != 0 ? 0x80 : 0) |
                                              (intAt(s, "order") & 0x0F) << 3 |
                                              (intAt(s, "filterType") & 0x0F))};
                if (trace != nullptr) {
                    std::fprintf(trace, "C: %lld, I: %lld frequence %d Gain %d\r\n ",
                                 static_cast<long long>(ch), static_cast<long long>(index),
                                 static_cast<std::int32_t>(f & 0xFFFFFFFF),
                                 static_cast<std::int32_t>(g & 0xFFFFFFFF));
                }
                (void)image.Add(
                    addr(addr(0, l.BiquadChannelSize(), ch), Layout::kBiquadSize, index), rec);
            }
        }));
    t.emplace_back("mixer", makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const Json* mixer = jsonpath::Find(e, "param.mixer");
                       if (mixer == nullptr) return;
                       std::string keys;
                       if (mixer->is_object()) {
                           // Member names are row numbers; a name that is no number is row 0.
                           for (const auto& [name, levels] : mixer->items()) {
                               const Json key(name);
                               addMixerRow(l, jsonpath::IntOf(&key), levels, image, trace);
                               keys += keys.empty() ? name : " " + name;
                           }
                       } else if (mixer->is_array()) {
                           // The decoded form: rows in order from row 0.
                           std::int64_t row = 0;
                           for (const Json& levels : *mixer) {
                               addMixerRow(l, row, levels, image, trace);
                               keys += (row == 0 ? "" : " ") + std::to_string(row);
                               ++row;
                           }
                       }
                       if (trace != nullptr) std::fprintf(trace, "get the mixer keys [%s]\n", keys.c_str());
                   }));
    t.emplace_back("mixer2",
                   makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t row = intAt(e, "channel");
                       const std::int64_t input = intAt(e, "param.input");
                       if (!inRange(row, l.outputChannelNum))
                           return refuse(trace, "mixer2", "channel", row);
                       if (!inRange(input, l.inputChannelNum))
                           return refuse(trace, "mixer2", "input", input);
                       const std::array<std::uint8_t, 1> cell = {low8(intAt(e, "param.gain"))};
                       (void)image.Add(addr(l.mixerBase, l.inputChannelNum, row) +
                                           static_cast<std::uint32_t>(input),
                                       cell);
                   }));
    t.emplace_back("delay", makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       if (!inRange(ch, l.outputChannelNum))
                           return refuse(trace, "delay", "channel", ch);
                       const std::int64_t sample = intAt(e, "param.sample");
                       const std::array<std::uint8_t, 2> rec = {low8(sample), high8(sample)};
                       (void)image.Add(addr(l.delayBase, Layout::kDelaySize, ch), rec);
                   }));
    t.emplace_back("limiter",
                   makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       if (!inRange(ch, l.outputChannelNum))
                           return refuse(trace, "limiter", "channel", ch);
                       const std::uint32_t at = addr(l.limiterBase, Layout::kLimiterSize, ch);
                       const std::array<std::uint8_t, 4> rec = {
                           low8(intAt(e, "param.gain")), low8(intAt(e, "param.threshold")),
                           low8(intAt(e, "param.attack")), low8(intAt(e, "param.release") / 10)};
                       if (trace != nullptr) std::fprintf(trace, "Source address: 0x%X\n", at);
                       (void)image.Add(at, rec);
                   }));
    t.emplace_back("source",
                   makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       // The region holds channel 0 only.
                       if (ch != 0) return refuse(trace, "source", "channel", ch);
                       const std::array<std::uint8_t, 3> rec = {low8(intAt(e, "param.main")),
                                                                low8(intAt(e, "param.mixer")),
                                                                low8(intAt(e, "param.gain"))};
                       if (trace != nullptr)
                           std::fprintf(trace, "Loudness address: 0x%X\n", l.sourceBase);
                       (void)image.Add(l.sourceBase, rec);
                   }));
    t.emplace_back("loudness",
                   makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       if (ch != 0) return refuse(trace, "loudness", "channel", ch);
                       const std::array<std::uint8_t, 1> rec = {low8(intAt(e, "param.loudness"))};
                       if (trace != nullptr)
                           std::fprintf(trace, "Loudness address: 0x%X\n", l.loudnessBase);
                       (void)image.Add(l.loudnessBase, rec);
                   }));
    t.emplace_back("phase", makeEncoder([l](const Json& e, hexa::Image& image, std::FILE* trace) {
                       const std::int64_t ch = intAt(e, "channel");
                       if (!inRange(ch, l.outputChannelNum))
                           return refuse(trace, "phase", "channel", ch);
                       const std::int64_t phase = intAt(e, "param.phase");
                       const std::int64_t freq = intAt(e, "param.frequency");
                       const std::array<std::uint8_t, 4> rec = {high8(phase), low8(phase),
                                                                high8(freq), low8(freq)};
                       (void)image.Add(addr(l.phaseBase, Layout::kPhaseSize, ch), rec);
                   }));
    return t;
}

}  // namespace detail

common::Status Encoder::Encode(std::string_view element, hexa::Image& image) const {
    auto doc = jsonpath::Parse(element);
    if (!doc) {
        std::printf("Json is not valid!!!\n");
        return common::Error(common::ErrorKind::InvalidArgument, std::string(kEncoderJsonError));
    }
    EncodeElement(*doc, image, stdout);
    return common::Ok();
}

}  // namespace eq
