/*
 * Converts between image bytes and the JSON parameter document for one layout. EqDecode walks the
 * bytes by address, tells from the layout which module a position belongs to, and lets that
 * module's decoder append to a single growing string. EqEncode goes the other way: it reads the
 * text with the thread's DocReader and hands the elements to the module encoders in kVisits order.
 * Both find modules by name in the tables that the constructor builds. Output to trace_ is
 * optional and does not affect the results.
 */
#include "eq/EqService.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "Modules.h"

namespace eq {
namespace {

// The document's arrays, in the order a full image meets them.
enum Module { kBiquad, kDelay, kLimiter, kGain, kMixer, kSource, kLoudness, kPhase, kModules };
// This table and kDecoderNames are indexed by Module, so a change to the enum's order must be
// repeated in both.
constexpr std::array<const char*, kModules> kArrayNames = {"Biquad", "Delay",  "Limiter",  "Gain",
                                                           "Mixer",  "Source", "Loudness", "Phase"};
constexpr std::array<const char*, kModules> kDecoderNames = {
    "biquad", "delay", "limiter", "gain", "mixer", "source", "loudness", "phase"};

// Returns the first entry with that name, or nullptr. The table keeps ownership, so the pointer is
// good only as long as the table is.
template <class T>
const T* find(const ModuleTable<T>& table, std::string_view name) {
    for (const auto& [n, p] : table)
        if (n == name) return p.get();
    return nullptr;
}

}  // namespace

// The tables are built from the parameter and not from layout_, so they do not depend on the order
// in which members are initialized.
EqCodec::EqCodec(const Layout& layout)
    : decoderMap(detail::MakeDecoders(layout)),
      encoderMap(detail::MakeEncoders(layout)),
      InputChannelNum(layout.inputChannelNum),
      ProcessChannelNum(layout.processChannelNum),
      OutputChannelNum(layout.outputChannelNum),
      HPBiquadNum(layout.hpBiquadNum),
      layout_(layout) {}

const Decoder* EqCodec::FindDecoder(std::string_view name) const { return find(decoderMap, name); }
const Encoder* EqCodec::FindEncoder(std::string_view name) const { return find(encoderMap, name); }

// `start` is the image address of data[0], so a part of an image can be decoded. The result is
// empty when no record was decoded.
common::Result<std::string> EqCodec::EqDecode(std::span<const std::uint8_t> data,
                                              std::uint32_t start) const {
    const Layout& l = layout_;
    std::array<const Decoder*, kModules> decoders{};
    // Looked up once, before the walk. `take` uses these pointers unchecked, so each name in
    // kDecoderNames needs an entry in decoderMap.
    for (std::size_t i = 0; i < kModules; ++i) decoders[i] = FindDecoder(kDecoderNames[i]);

    // Regions never interleave and the walk only moves forward, so each module's records form
    // one stretch: the document is written in one pass, an array opened when its module first
    // appears and closed when the next one does.
    std::string doc;
    doc.reserve(data.size() * 24 + 64);
    // The module whose array is open in doc, or -1 before the first record is written.
    int current = -1;
    std::vector<std::uint8_t> buffer;
    buffer.reserve(1 + std::max<std::size_t>(l.BiquadChannelSize(), l.MixerSize()));

    // Held in 64 bits, so that start plus the size cannot wrap around.
    const std::uint64_t end = std::uint64_t{start} + data.size();
    std::uint64_t m = start;
    // Decodes the record of `size` bytes at `at`; false when it does not lie wholly in the data.
    auto take = [&](Module mod, std::uint64_t at, std::size_t size, std::uint8_t prefix) {
        // A false result ends the whole walk, so a record cut off by the end of the data is left
        // out.
        if (at < start || at + size > end) return false;
        // The decoder receives the prefix (the channel number, or 255 for the main gain) followed
        // by the record's own bytes.
        buffer.assign(1, prefix);
        const auto* p = data.data() + (at - start);
        buffer.insert(buffer.end(), p, p + size);
        const std::size_t mark = doc.size();
        if (current == mod) {
            doc.push_back(',');
        } else {
            // Reopening an earlier module would write its array name twice, so modules must turn
            // up in enum order.
            assert(current < static_cast<int>(mod));
            doc += current < 0 ? "{\"" : "],\"";
            doc += kArrayNames[mod];
            doc += "\":[";
        }
        const std::size_t objectAt = doc.size();
        if (!decoders[mod]->DecodeTo(buffer, doc)) {
            // Takes back the separator or array opening along with any partial output. As current
            // has not changed yet, the document stays well formed for the next record.
            doc.resize(mark);
            if (trace_ != nullptr)
                std::fprintf(trace_, "biquad decode err:%s\n", kDataLengthError.data());
            // Still true: one record that fails to decode is passed over and the walk goes on
            // after it.
            return true;
        }
        current = mod;
        if (trace_ != nullptr) {
            std::fprintf(trace_, "%s %d %.*s\n", kArrayNames[mod], prefix,
                         static_cast<int>(doc.size() - objectAt), doc.data() + objectAt);
        }
        return true;
    };
    // Index of the record that holds `at`: with records of 4 bytes, an address 8 past the base
    // gives channel 2.
    auto channel = [](std::uint64_t at, std::uint32_t base, std::uint32_t size) {
        return static_cast<std::uint8_t>((at - base) / size);
    };

    while (m < end) {
        if (m < l.delayBase) {
            // Biquad blocks start at address 0, so the channel is the address divided by the block
            // size, with no base to subtract.
            if (!take(kBiquad, m, l.BiquadChannelSize(),
                      static_cast<std::uint8_t>(m / l.BiquadChannelSize())))
                break;
            m += l.BiquadChannelSize();
        } else if (m >= l.gainBase && m < l.gainBase + Layout::kGainSize * l.outputChannelNum) {
            if (!take(kGain, m, Layout::kGainSize, channel(m, l.gainBase, Layout::kGainSize)))
                break;
            m += Layout::kGainSize;
        } else if (m >= l.mainGainBase && m < l.mainGainBase + Layout::kGainSize) {
            // The main gain belongs to no output channel and is marked 255, but it goes into the
            // same "Gain" array.
            if (!take(kGain, m, Layout::kGainSize, 255)) break;
            m += Layout::kGainSize;
        } else if (m < l.limiterBase) {
            // The gain ranges are tested above, so whatever else lies between delayBase and
            // limiterBase is read as delay records.
            if (!take(kDelay, m, Layout::kDelaySize, channel(m, l.delayBase, Layout::kDelaySize)))
                break;
            m += Layout::kDelaySize;
        } else if (m >= l.limiterBase &&
                   m < l.limiterBase + Layout::kLimiterSize * l.outputChannelNum) {
            if (!take(kLimiter, m, Layout::kLimiterSize,
                      channel(m, l.limiterBase, Layout::kLimiterSize)))
                break;
            m += Layout::kLimiterSize;
        } else if (m >= l.mixerBase && m < l.mixerBase + l.MixerSize()) {
            // The matrix is decoded whole, from its base.
            m -= (m - l.mixerBase) % l.MixerSize();
            if (m < start) {
                // Any address inside the matrix would be pulled back to its base again, so only a
                // jump past the end moves the walk forward.
                m = l.mixerBase + l.MixerSize();  // begins before the data: skipped
                continue;
            }
            if (!take(kMixer, m, l.MixerSize(), 0)) break;
            m += l.MixerSize();
        } else if (m >= l.sourceBase && m < l.sourceBase + Layout::kSourceSize) {
            if (!take(kSource, m, Layout::kSourceSize,
                      channel(m, l.sourceBase, Layout::kSourceSize)))
                break;
            m += Layout::kSourceSize;
        } else if (m == l.loudnessBase) {
            if (!take(kLoudness, m, Layout::kLoudnessSize, 0)) break;
            m += Layout::kLoudnessSize;
        } else if (m >= l.phaseBase && m < l.phaseBase + Layout::kPhaseSize * l.outputChannelNum) {
            if (!take(kPhase, m, Layout::kPhaseSize, channel(m, l.phaseBase, Layout::kPhaseSize)))
                break;
            m += Layout::kPhaseSize;
        } else {
            // Bytes between regions are passed one at a time, so the start of the next region is
            // not stepped over.
            ++m;
        }
    }

    if (current < 0) return std::string();
    // Closes the last open array and the document object.
    doc += "]}";
    if (trace_ != nullptr) std::fprintf(trace_, "***********Json: %s\n", doc.c_str());
    return doc;
}

common::Status EqCodec::EqEncode(std::string_view text, hexa::Image& image) const {
    // The document's values live as long as this request: a large one must not stay behind in
    // the thread. Its arrays are bounded by the layout while they are read.
    detail::ParsedDoc doc;
    auto& reader = detail::DocReader::ForThisThread();
    switch (reader.ReadDocument(text, detail::Limits::For(layout_), doc)) {
        case detail::ReadResult::Read:
            break;
        case detail::ReadResult::NotJson:
            // Nothing can be found in a text that does not parse.
            if (trace_ != nullptr) std::fprintf(trace_, "Json is not valid!!!\n");
            // Reports success with the image untouched, whereas ModuleEncoder::Encode returns
            // InvalidArgument for such a text.
            return common::Ok();
        case detail::ReadResult::TooLong:
            if (trace_ != nullptr)
                std::fprintf(trace_, "Json is refused: %s\n", reader.Refusal().c_str());
            return common::Error(common::ErrorKind::InvalidArgument, reader.Refusal());
    }
    if (trace_ != nullptr) {
        std::fprintf(trace_, "phase encode flag 0\n");
        // Relies on Phase being the last entry of kVisits.
        const bool phase = doc.members[detail::kVisits.size() - 1].present;
        std::fprintf(trace_, "phase encode flag 1 %s\n", phase ? "[...]" : "");
    }
    for (std::size_t i = 0; i < detail::kVisits.size(); ++i) {
        const auto& member = doc.members[i];
        // A member that is missing or is not an array adds nothing and is no error.
        if (!member.array) continue;
        // The table holds the Encoder interface, while EncodeElement, which takes values already
        // read, is called on ModuleEncoder. An entry of another type is skipped.
        const auto* encoder =
            dynamic_cast<const detail::ModuleEncoder*>(FindEncoder(detail::kVisits[i].encoder));
        if (encoder == nullptr) continue;
        // Only this slice counts: when a member is given twice, the replaced elements are still in
        // doc.elements.
        for (std::uint32_t k = member.at; k < member.at + member.count; ++k) {
            const detail::Element& e = doc.elements[k];
            if (e.invalidText) {
                // An element given as a text that is not valid JSON.
                if (trace_ != nullptr) std::fprintf(trace_, "Json is not valid!!!\n");
            } else {
                encoder->EncodeElement(doc, e, image, trace_);
            }
            traceMember(detail::kVisits[i].member, image);
        }
    }
    return common::Ok();
}

void EqCodec::traceMember(const char* member, const hexa::Image& image) const {
    if (trace_ != nullptr)
        std::fprintf(trace_, "%s Data: %s\r\n", member, image.Describe().c_str());
}

EqService New() { return EqService(); }
EqService12ch New12ch() { return EqService12ch(); }

// The setting is read at each call, so a codec made earlier keeps its layout. Any value other than
// 16 selects the 12-channel service. The caller owns the result.
std::unique_ptr<EqCodec> NewForCurrentLayout() {
    if (DSP_OUTPUTCHANNEL_NUM_CFG.load() == 16) return std::make_unique<EqService>();
    return std::make_unique<EqService12ch>();
}

}  // namespace eq
