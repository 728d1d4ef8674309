#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "DocReader.h"
#include "eq/EqService.h"

// Module tables of one layout, shared by the codec object only.
namespace eq::detail {

// The encoder of one module.
class ModuleEncoder : public Encoder {
public:
    ModuleEncoder(const Layout& layout, EncoderKind kind) : layout_(layout), kind_(kind) {}
    common::Status Encode(std::string_view element, hexa::Image& image) const override;
    /// Adds the record(s) of element `e` of `doc`; `trace` receives the console lines.
    void EncodeElement(const ParsedDoc& doc, const Element& e, hexa::Image& image,
                       std::FILE* trace) const;

private:
    Layout layout_;
    EncoderKind kind_;
};

ModuleTable<Decoder> MakeDecoders(const Layout& layout);
ModuleTable<Encoder> MakeEncoders(const Layout& layout);

// Appends the stage object of one 6-byte biquad record.
void AppendBiquad(std::string& out, std::uint32_t index, const std::uint8_t* record);

}  // namespace eq::detail
