#pragma once

#include <string>

#include "eq/EqService.h"

// Module tables of one layout, shared by the codec object only.
namespace eq::detail {

ModuleTable<Decoder> MakeDecoders(const Layout& layout);
ModuleTable<Encoder> MakeEncoders(const Layout& layout);

// Appends the stage object of one 6-byte biquad record.
void AppendBiquad(std::string& out, std::uint32_t index, const std::uint8_t* record);

}  // namespace eq::detail
