#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "LegacyEqService.h"

// Module tables of one layout, shared by the codec object only.
namespace eq_legacy::detail {

class FastJson;

enum class EncoderKind { Gain, Biquad, Mixer, Mixer2, Delay, Limiter, Source, Loudness, Phase };

// The encoder of one module; reads elements parsed by either parser the same way.
class ModuleEncoder : public Encoder {
public:
    ModuleEncoder(const Layout& layout, EncoderKind kind) : layout_(layout), kind_(kind) {}
    void EncodeElement(const jsonpath::Json& element, hexa::Image& image,
                       std::FILE* trace) const override;
    void EncodeFast(const FastJson& doc, std::uint32_t element, hexa::Image& image,
                    std::FILE* trace) const;

private:
    Layout layout_;
    EncoderKind kind_;
};

ModuleTable<Decoder> MakeDecoders(const Layout& layout);
ModuleTable<Encoder> MakeEncoders(const Layout& layout);

// Appends the stage object of one 6-byte biquad record.
void AppendBiquad(std::string& out, std::uint32_t index, const std::uint8_t* record);

}  // namespace eq_legacy::detail
