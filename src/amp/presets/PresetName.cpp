/*
 * Converts preset names between the device's encoding and UTF-8. Both directions push the text
 * through a converter in transformString, which stops at the first error. A name from the device
 * is cut to kPresetNameMax bytes before decoding and filtered by dropUnwanted afterwards; a name
 * for the device is encoded first and cut afterwards, so the limit counts device bytes both ways.
 */
#include "amp/presets/PresetName.h"

#include <fmt/format.h>

#include "common/Console.h"

namespace amp::presets {
namespace {

constexpr std::size_t kPiece = 4096;

/// Keeps the code points a name may hold. The input is the decoder's UTF-8; a malformed
/// sequence in it is dropped like a replacement character.
std::string dropUnwanted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xE4 shifted right by 4 is 0xE,
        // so 3 bytes. A stray continuation byte such as 0x80 matches no case and gets 0.
        std::size_t len = b0 < 0x80           ? 1
                          : (b0 >> 5) == 0x6  ? 2
                          : (b0 >> 4) == 0xE  ? 3
                          : (b0 >> 3) == 0x1E ? 4
                                              : 0;
        if (len == 0 || i + len > text.size()) {
            ++i;
            continue;
        }
        char32_t cp = len == 1   ? b0
                      : len == 2 ? (b0 & 0x1Fu)
                      : len == 3 ? (b0 & 0x0Fu)
                                 : (b0 & 0x07u);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (!ok) {
            // Only the lead byte is skipped, so the byte that broke the sequence is looked at
            // again: in C3 41 the C3 goes and the "A" stays.
            ++i;
            continue;
        }
        const bool wanted = cp != 0xFFFD && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
        if (wanted) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

common::Result<std::string> transformString(platform::TextConverter& converter,
                                            std::string_view text) {
    std::string out;
    // A piece can end inside a multi-byte character, so this relies on the converter carrying the
    // remainder over to the next Write.
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        auto st = converter.Write(text.substr(at, kPiece), out);
        if (!st.Ok()) return st.Err();
    }
    // Close also gets the output, so that it can append what the converter still holds. For empty
    // text it is the only call.
    auto st = converter.Close(out);
    if (!st.Ok()) return st.Err();
    return out;
}

common::Result<std::string> PresetNameFromDevice(const platform::TextEncoding& encoding,
                                                 std::string_view deviceName) {
    auto decoder = encoding.NewDecoder();
    if (!decoder.Ok()) return decoder.Err();
    auto decoded = transformString(**decoder, deviceName.substr(0, kPresetNameMax));
    if (!decoded.Ok()) return decoded.Err();
    common::ConsolePrint(fmt::format("\r\nname: {}, len {}\r\n", *decoded, decoded->size()));
    return dropUnwanted(*decoded);
}

common::Result<std::string> PresetNameToDevice(const platform::TextEncoding& encoding,
                                               std::string_view name) {
    auto encoder = encoding.NewEncoder();
    if (!encoder.Ok()) return encoder.Err();
    auto encoded = transformString(**encoder, name);
    if (!encoded.Ok()) return encoded.Err();
    if (encoded->size() > kPresetNameMax) encoded->resize(kPresetNameMax);
    common::ConsolePrint(fmt::format("the gb2312Str len: {}\n", encoded->size()));
    return encoded;
}

}  // namespace amp::presets
