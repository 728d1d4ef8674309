/*
 * Turns fixed-size binary parameter records into JSON text, with one decoder per module held in a
 * table under the module's name. Apart from the mixer and loudness decoders, which write channel
 * 0, a decoder takes the channel from the first byte of its buffer and the parameters from the
 * bytes after it. Text is appended straight to the caller's string by small helpers, with no
 * document tree in between, so brackets and commas are right only if the helpers are called in
 * order. The length is checked once in FixedDecoder, and the lambdas then index the raw bytes
 * without further checks.
 */
#include <charconv>
#include <cstdint>
#include <string>

#include "Modules.h"

namespace eq_legacy {
namespace detail {
namespace {

// The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out of
// room. to_chars writes no terminator; r.ptr marks the end.
void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A 32-bit result widened to 64 bits, as the shortest plain decimal that reproduces it; whole
// numbers without a fraction.
void appendFloat(std::string& out, float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f), std::chars_format::fixed);
    out.append(buf, r.ptr);
}

// Tenths as text with exactly one decimal: -35 gives -3.5, 0 gives 0.0.
void appendTenths(std::string& out, std::int32_t tenths) {
    // The sign is written apart from the digits because -5 / 10 is 0 and would lose it: -5 must
    // give -0.5. The magnitude is taken in 64 bits so that negating the smallest 32-bit value
    // cannot overflow.
    if (tenths < 0) out.push_back('-');
    const std::int64_t mag = tenths < 0 ? -std::int64_t{tenths} : tenths;
    appendInt(out, mag / 10);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + mag % 10));
}

// Reads the byte as two's complement: 255 gives -1, 128 gives -128.
std::int32_t s8(std::uint8_t b) { return static_cast<std::int8_t>(b); }
// High byte first and unsigned, 0 to 65535; a caller that needs a signed value casts the result to
// 16 bits.
std::int32_t be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

// The common head of every module object: {"type":T,"channel":C,"param":{
void openObject(std::string& out, const char* type, std::int64_t channel) {
    // Leaves two objects open, so the caller ends with "}}". The first member after this call must
    // be written without a comma.
    out += "{\"type\":\"";
    out += type;
    out += "\",\"channel\":";
    appendInt(out, channel);
    out += ",\"param\":{";
}

// Pass `first` for the member right after an opening brace; without it the text would begin with a
// comma and be invalid JSON.
void member(std::string& out, const char* name, std::int64_t v, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out += name;
    out += "\":";
    appendInt(out, v);
}

// A decoder with a fixed buffer length; `decode` sees the checked buffer.
template <class Fn>
class FixedDecoder : public Decoder {
public:
    FixedDecoder(std::size_t length, Fn fn) : length_(length), fn_(std::move(fn)) {}
    bool DecodeTo(std::span<const std::uint8_t> buffer, std::string& out) const override {
        // A wrong length fails before anything is appended, so `out` keeps what it already held.
        if (buffer.size() != length_) return false;
        fn_(buffer.data(), out);
        return true;
    }
    std::size_t BufferLength() const override { return length_; }

private:
    std::size_t length_;
    Fn fn_;
};

// Exists so that the type of a lambda, which cannot be spelled out, is deduced for FixedDecoder.
template <class Fn>
std::unique_ptr<Decoder> makeDecoder(std::size_t length, Fn fn) {
    return std::make_unique<FixedDecoder<Fn>>(length, std::move(fn));
}

}  // namespace

// Reads r[0] to r[5] unchecked, so the caller must have verified the length. The index is not part
// of the record; it comes from the record's position.
void AppendBiquad(std::string& out, std::uint32_t index, const std::uint8_t* r) {
    // Quality is a 10-bit count of hundredths: r[2] holds the upper eight bits, the top two bits
    // of r[3] the lower two. With r[2] = 17 and r[3] = 0xC5 it is 17 * 4 + 3 = 71, so 0.71, and
    // the type is 5.
    const std::uint32_t quality = std::uint32_t{r[2]} * 4 + (r[3] >> 6);
    // Gain is stored in tenths with 120 added, modulo 256: 150 gives 30, so 3.0, and 248 gives
    // 128, which reads as -128, so -12.8. The inner cast does the wrap before the sign is applied.
    const auto gain = static_cast<std::int8_t>(static_cast<std::uint8_t>(r[4] - 120));
    out += "{\"iBiquad\":";
    appendInt(out, index);
    member(out, "type", r[3] & 0x3F);
    member(out, "bBypass", r[5] >> 7);
    member(out, "frequency", be16(r));
    out += ",\"quality\":";
    appendFloat(out, static_cast<float>(quality) / 100.0f);
    out += ",\"gain\":";
    appendFloat(out, static_cast<float>(gain) / 10.0f);
    member(out, "order", (r[5] >> 3) & 0x0F);
    member(out, "filterType", r[5] & 0x07);
    out.push_back('}');
}

// The lambdas capture the layout's counts by value, so the decoders don't depend on `layout` after
// this returns.
ModuleTable<Decoder> MakeDecoders(const Layout& layout) {
    const std::uint32_t stages = layout.hpBiquadNum;
    const std::uint32_t in = layout.inputChannelNum;
    const std::uint32_t outs = layout.outputChannelNum;
    ModuleTable<Decoder> t;
    t.emplace_back("biquad", makeDecoder(1 + stages * Layout::kBiquadSize,
                                         [stages](const std::uint8_t* b, std::string& out) {
                                             openObject(out, "Biquad", b[0]);
                                             out += "\"biquad\":[";
                                             for (std::uint32_t i = 0; i < stages; ++i) {
                                                 if (i != 0) out.push_back(',');
                                                 // Stage records follow the channel byte back to
                                                 // back, six bytes apart: stage 2 starts at byte 13.
                                                 AppendBiquad(out, i, b + 1 + 6 * i);
                                             }
                                             out += "]}}";
                                         }));
    t.emplace_back("gain", makeDecoder(5, [](const std::uint8_t* b, std::string& out) {
                       // A stored 255 stands for the main gain and is written as kMainGainChannel,
                       // the number encodeGain tests for.
                       openObject(out, "Gain", b[0] == 255 ? kMainGainChannel : b[0]);
                       member(out, "invert", b[1] & 1, true);
                       member(out, "mute", (b[1] >> 1) & 1);
                       out += ",\"gain\":\"";
                       // The cast gives the 16-bit value its sign: 0xFFDD becomes -35 and is
                       // written as the string "-3.5".
                       appendTenths(out, static_cast<std::int16_t>(be16(b + 2)));
                       out.push_back('"');
                       member(out, "spkType", b[4] & 0x0F);
                       member(out, "spkPos", b[4] >> 4);
                       out += "}}";
                   }));
    t.emplace_back("delay", makeDecoder(3, [](const std::uint8_t* b, std::string& out) {
                       openObject(out, "Delay", b[0]);
                       // Low byte first, unlike the gain and phase fields: 0x2C, 0x01 is 300.
                       member(out, "sample", b[2] << 8 | b[1], true);
                       out += "}}";
                   }));
    t.emplace_back("limiter", makeDecoder(5, [](const std::uint8_t* b, std::string& out) {
                       openObject(out, "limiter", b[0]);
                       member(out, "gain", s8(b[1]), true);
                       member(out, "threshold", s8(b[2]));
                       member(out, "attack", b[3]);
                       // The byte counts steps of ten, so 255 is written as 2550; encodeLimiter
                       // divides by ten again.
                       member(out, "release", b[4] * 10);
                       // A constant, not read from the buffer.
                       member(out, "bypass", 0);
                       out += "}}";
                   }));
    t.emplace_back("mixer", makeDecoder(1 + std::size_t{in} * outs,
                                        [in, outs](const std::uint8_t* b, std::string& out) {
                                            openObject(out, "Mixer", 0);
                                            member(out, "inputNum", in, true);
                                            out += ",\"mixer\":[";
                                            for (std::uint32_t o = 0; o < outs; ++o) {
                                                out += o == 0 ? "[" : ",[";
                                                for (std::uint32_t i = 0; i < in; ++i) {
                                                    if (i != 0) out.push_back(',');
                                                    // One row per output, one signed byte per input,
                                                    // after a leading byte that is not read. With 4
                                                    // inputs, output 2 and input 3 is byte 1 + 2 * 4 + 3
                                                    // = 12.
                                                    appendInt(out, s8(b[1 + o * in + i]));
                                                }
                                                out.push_back(']');
                                            }
                                            out.push_back(']');
                                            member(out, "outputNum", outs);
                                            out += "}}";
                                        }));
    t.emplace_back("source", makeDecoder(4, [](const std::uint8_t* b, std::string& out) {
                       openObject(out, "Source", b[0]);
                       member(out, "main", s8(b[1]), true);
                       member(out, "mixer", s8(b[2]));
                       member(out, "gain", s8(b[3]));
                       out += "}}";
                   }));
    t.emplace_back("loudness", makeDecoder(2, [](const std::uint8_t* b, std::string& out) {
                       // The channel is written as 0 whatever b[0] holds.
                       openObject(out, "Loudness", 0);
                       member(out, "loudness", s8(b[1]), true);
                       out += "}}";
                   }));
    t.emplace_back("phase", makeDecoder(5, [](const std::uint8_t* b, std::string& out) {
                       openObject(out, "Phase", b[0]);
                       member(out, "phase", be16(b + 1), true);
                       member(out, "frequency", be16(b + 3));
                       out += "}}";
                   }));
    return t;
}

}  // namespace detail

common::Result<std::string> Decoder::Decode(std::span<const std::uint8_t> buffer) const {
    std::string out;
    if (!DecodeTo(buffer, out)) return common::Error(std::string(kDataLengthError));
    return out;
}

// Takes a bare stage record without the channel byte that the "biquad" table entry expects.
common::Result<std::string> biquadDecode(std::uint32_t index,
                                         std::span<const std::uint8_t> record) {
    if (record.size() != Layout::kBiquadSize) return common::Error(std::string(kDataLengthError));
    std::string out;
    detail::AppendBiquad(out, index, record.data());
    return out;
}

}  // namespace eq_legacy
