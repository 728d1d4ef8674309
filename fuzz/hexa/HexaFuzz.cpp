// The Intel HEX reader on arbitrary input: it must never read past its input or crash, and
// whatever it accepts must come back unchanged through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hexa/Hexa.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto image = hexa::ParseHex(text);
    if (!image.Ok()) return 0;
    auto again = hexa::ParseHex(hexa::ToHex(*image));
    if (!again.Ok() || !(*again == *image)) std::abort();
    return 0;
}
