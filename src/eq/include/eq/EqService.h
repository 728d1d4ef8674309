#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Result.h"
#include "eq/Layout.h"
#include "hexa/Image.h"

/// Conversion between parameter images and the JSON parameter document of the tuning GUI.
namespace eq {

/// The error of a decoder given a buffer of the wrong length.
inline constexpr std::string_view kDataLengthError = "data length is error";
/// The error of an encoder given an element that is not valid JSON (the same for every module).
inline constexpr std::string_view kEncoderJsonError = "encoder gain json file is invalid";

/// Turns one record into the JSON text of one module object.
class Decoder {
public:
    virtual ~Decoder() = default;
    /// `buffer` is one prefix byte (the channel, see each decoder) followed by the record bytes.
    /// Error "data length is error" when the buffer length is not `BufferLength()`.
    common::Result<std::string> Decode(std::span<const std::uint8_t> buffer) const;
    /// Appends the module object to `out`; false, with nothing appended, on a wrong length.
    virtual bool DecodeTo(std::span<const std::uint8_t> buffer, std::string& out) const = 0;
    virtual std::size_t BufferLength() const = 0;
};

/// Adds the record (or row, or cell) of one document element to an image.
class Encoder {
public:
    virtual ~Encoder() = default;
    /// `element` is the JSON text of the element. Error "encoder gain json file is invalid"
    /// (after printing "Json is not valid!!!") when it is not valid JSON; the refusal of
    /// `EqEncode` for an array longer than the layout has room for. Records outside the
    /// layout are skipped with a console line; refused (overlapping) records are dropped.
    virtual common::Status Encode(std::string_view element, hexa::Image& image) const = 0;
};

/// Module tables in registration order.
template <class T>
using ModuleTable = std::vector<std::pair<std::string, std::unique_ptr<T>>>;

/// The parameter image codec of one layout. Created per request, never shared between threads.
class EqCodec {
public:
    explicit EqCodec(const Layout& layout);
    EqCodec(EqCodec&&) = default;
    EqCodec& operator=(EqCodec&&) = default;
    virtual ~EqCodec() = default;

    /// Decodes `data`, read at parameter-memory address `start`, into the compact document
    /// whose members ("Biquad", "Delay", "Limiter", "Gain", "Mixer", "Source", "Loudness",
    /// "Phase") appear in the order the data first reaches their regions. An empty range, or one
    /// holding no record, gives the empty text. The walk stops at the first record that runs
    /// past the end of the data; a mixer region that begins before `start` is skipped. Never
    /// fails.
    common::Result<std::string> EqDecode(std::span<const std::uint8_t> data,
                                         std::uint32_t start) const;

    /// Encodes the document `text` into `image`, visiting "Gain", "Biquad", "Mixer", "Mixer2",
    /// "Delay", "Limit", "Limiter", "Source", "Loudness", "Phase" in that order; the first record
    /// written to an address wins. An invalid document encodes nothing and succeeds. Error
    /// (InvalidArgument, image unchanged): an array longer than the layout has records for
    /// (more elements than channels, stages than biquads per channel, mixer rows than outputs,
    /// levels than inputs), refused while it is read; the text names the array. Nothing of the
    /// document is kept after the call beyond the reader's buffers for texts up to 1 MiB.
    common::Status EqEncode(std::string_view text, hexa::Image& image) const;

    /// The decoder or encoder registered under `name`, or nullptr.
    const Decoder* FindDecoder(std::string_view name) const;
    const Encoder* FindEncoder(std::string_view name) const;

    const Layout& GetLayout() const { return layout_; }
    /// Where the console trace lines go; stdout by default, nullptr for none.
    void SetTrace(std::FILE* trace) { trace_ = trace; }

    std::string json;                 // working text; unused
    std::vector<std::uint8_t> Data;   // unused
    ModuleTable<Decoder> decoderMap;  // "biquad", "gain", "delay", "limiter", "mixer", ...
    ModuleTable<Encoder> encoderMap;  // "gain", "biquad", "mixer", "mixer2", "delay", ...
    std::uint32_t InputChannelNum;
    std::uint32_t ProcessChannelNum;
    std::uint32_t OutputChannelNum;
    std::uint32_t HPBiquadNum;

private:
    void traceMember(const char* member, const hexa::Image& image) const;

    Layout layout_;
    std::FILE* trace_ = stdout;
};

/// The 16-output layout: 22 inputs, 16 outputs, 39 biquads per channel.
class EqService : public EqCodec {
public:
    EqService() : EqCodec(kLayout16) {}
};

/// The 12-output layout: 16 inputs, 12 outputs, 39 biquads per channel.
class EqService12ch : public EqCodec {
public:
    EqService12ch() : EqCodec(kLayout12) {}
};

EqService New();
EqService12ch New12ch();

/// A fresh codec by the layout rule: the 16-output codec when DSP_OUTPUTCHANNEL_NUM_CFG is 16,
/// the 12-output codec otherwise.
std::unique_ptr<EqCodec> NewForCurrentLayout();

/// Decodes one 6-byte biquad record as stage `index`; "data length is error" for another size.
common::Result<std::string> biquadDecode(std::uint32_t index, std::span<const std::uint8_t> record);

}  // namespace eq
