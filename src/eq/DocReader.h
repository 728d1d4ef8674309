#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eq/Layout.h"

// Reading of the GUI's parameter document into the values the module encoders use, in one
// forward pass with simdjson's on-demand parser. The reader accepts exactly the texts the
// service's JSON layer (jsonpath) accepts and reads them the same way:
// - a text that is not one complete JSON value, or that nests arrays and objects deeper than
//   jsonpath::kMaxDepth, is refused as a whole;
// - a member name given twice keeps the last value, at the place of the first;
// - values follow the codec's rules (see `Value`).
namespace eq::detail {

enum class EncoderKind { Gain, Biquad, Mixer, Mixer2, Delay, Limiter, Source, Loudness, Phase };

/// The document members the encoder visits, in visiting order, with the encoder of each.
struct Visit {
    const char* member;
    const char* encoder;
    EncoderKind kind;
};
inline constexpr std::array<Visit, 10> kVisits = {{
    {"Gain", "gain", EncoderKind::Gain},
    {"Biquad", "biquad", EncoderKind::Biquad},
    {"Mixer", "mixer", EncoderKind::Mixer},
    {"Mixer2", "mixer2", EncoderKind::Mixer2},
    {"Delay", "delay", EncoderKind::Delay},
    {"Limit", "limiter", EncoderKind::Limiter},
    {"Limiter", "limiter", EncoderKind::Limiter},  // the name the decoder writes
    {"Source", "source", EncoderKind::Source},
    {"Loudness", "loudness", EncoderKind::Loudness},
    {"Phase", "phase", EncoderKind::Phase},
}};

/// One value as the encoders read it. `i`: a number truncated toward zero (saturated at the
/// 64-bit limits; integers beyond int64 up to uint64 keep their low bits), a string holding a
/// decimal integer parsed, true as 1, anything else (false, null, objects, arrays, missing) 0.
/// `d`: a number as is, a string holding a finite number parsed, true as 1, anything else 0.
struct Value {
    std::int64_t i = 0;
    double d = 0;
};

/// The "param" members each module reads, in slot order (see Element::param).
/// Gain: gain, mute, invert, spkPos, spkType. Mixer2: gain, input. Delay: sample.
/// Limiter: gain, threshold, attack, release. Source: main, mixer, gain. Loudness: loudness.
/// Phase: phase, frequency. Biquad and Mixer read their nested members instead.
inline constexpr std::size_t kMaxParams = 5;

/// The members of one biquad stage, in slot order.
enum StageSlot { kIBiquad, kType, kFrequency, kQuality, kGain, kBBypass, kOrder, kFilterType };
using Stage = std::array<Value, 8>;

/// One row of a "Mixer" element's "param.mixer".
struct MixerRow {
    std::string name;            // the member name (object form); empty in the array form
    bool levelsArray = false;    // the levels were an array (otherwise no cell is written)
    std::uint32_t levelsAt = 0;  // into ParsedDoc::levels
    std::uint32_t levelsCount = 0;
};

enum class MixerForm : std::uint8_t { None, Object, Array };

/// One element of a module array, with every value its encoder reads (missing ones read 0).
struct Element {
    bool invalidText = false;  // a string element whose text is not valid JSON: skipped
    Value channel;
    std::array<Value, kMaxParams> param{};
    bool stagesArray = false;  // "param.biquad" is an array
    std::uint32_t stagesAt = 0, stagesCount = 0;
    MixerForm mixer = MixerForm::None;
    std::uint32_t rowsAt = 0, rowsCount = 0;
};

/// The longest arrays a document may hold for one layout: no more elements, stages, rows and
/// levels than the layout has records for. A longer array is refused while it is read, before
/// it costs memory (every element and stage takes 128 bytes here and 2 or 3 bytes of text).
struct Limits {
    std::array<std::uint32_t, kVisits.size()> elements{};  // per member, in kVisits order
    std::uint32_t stagesPerElement = 0;                    // "param.biquad"
    std::uint32_t rowsPerElement = 0;                      // "param.mixer"
    std::uint32_t levelsPerRow = 0;
    // Over the whole document: a member or "param" given twice replaces the earlier one, whose
    // values stay behind until the document is dropped, so repeats count as well.
    std::uint32_t elementsInAll = 0;
    std::uint32_t stagesInAll = 0;
    std::uint32_t rowsInAll = 0;
    std::uint32_t levelsInAll = 0;

    static Limits For(const Layout& layout);
};

/// A document read for encoding. Every visited member that is an array has its elements in
/// `elements[at, at + count)`. Built per request and dropped with it: nothing of a document
/// outlives its request.
struct ParsedDoc {
    struct Member {
        bool present = false;  // the member exists (of any type)
        bool array = false;
        std::uint32_t at = 0, count = 0;
    };
    std::array<Member, kVisits.size()> members{};
    std::vector<Element> elements;
    std::vector<Stage> stages;
    std::vector<MixerRow> rows;
    std::vector<std::uint8_t> levels;  // mixer levels, low 8 bits

    void Clear();
};

enum class ReadResult {
    Read,     // the document is in `out`
    NotJson,  // the text is not valid
    TooLong,  // an array is longer than the limits allow; `Refusal()` says which
};

/// The reader. Holds simdjson parsers and buffers that keep their capacity from one document
/// to the next for texts up to 1 MiB (a larger text gets buffers of its own, freed after it);
/// one per thread (`ForThisThread`), never shared.
class DocReader {
public:
    DocReader();
    ~DocReader();
    DocReader(const DocReader&) = delete;
    DocReader& operator=(const DocReader&) = delete;

    /// The reader of the calling thread.
    static DocReader& ForThisThread();

    /// Reads a whole document into `out` (cleared first), refusing arrays beyond `limits`.
    ReadResult ReadDocument(std::string_view text, const Limits& limits, ParsedDoc& out);
    /// Reads `text` as one element of a `kind` array, appended to `out.elements`.
    ReadResult ReadElement(std::string_view text, EncoderKind kind, const Limits& limits,
                           ParsedDoc& out);
    /// After TooLong: the array that was too long, as a console and error text.
    const std::string& Refusal() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace eq::detail
