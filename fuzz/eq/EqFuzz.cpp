// The parameter codec on arbitrary input. The first byte picks the layout and the direction:
// - decode: the rest is an image read at an address taken from the next two bytes; the result
//   must be empty or valid JSON, and it must encode without trouble;
// - encode: the rest is a document. The codec must write exactly the image that the codec
//   before its simdjson reader writes (eq_legacy, the yardstick kept under bench/eq/legacy),
//   for valid and invalid texts alike, and the same again with an escaped member name in front
//   (names with escapes take another path through the reader). A document with an array
//   longer than the layout has records for, which the yardstick reads on, is refused and must
//   leave the image empty.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "LegacyEqService.h"
#include "eq/EqService.h"
#include "jsonpath/JsonPath.h"

namespace {

template <class Codec>
hexa::Image encodeWith(std::string_view text) {
    Codec codec;
    codec.SetTrace(nullptr);
    hexa::Image image;
    if (!codec.EqEncode(text, image).Ok()) std::abort();
    return image;
}

template <class Codec, class Legacy>
void compare(std::string_view text) {
    Codec codec;
    codec.SetTrace(nullptr);
    hexa::Image image;
    if (!codec.EqEncode(text, image).Ok()) {
        if (!image.Empty()) std::abort();
        return;
    }
    if (!(image == encodeWith<Legacy>(text))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool layout16 = (data[0] & 1) != 0;
    if (data[0] & 2) {
        std::unique_ptr<eq::EqCodec> codec;
        if (layout16) {
            codec = std::make_unique<eq::EqService>();
        } else {
            codec = std::make_unique<eq::EqService12ch>();
        }
        codec->SetTrace(nullptr);
        const auto start = static_cast<std::uint32_t>(data[1] << 8 | data[2]) % 4400;
        auto doc = codec->EqDecode({data + 3, size - 3}, start);
        if (!doc.Ok()) std::abort();
        if (doc->empty()) return 0;
        if (!jsonpath::Valid(*doc)) std::abort();
        hexa::Image image;
        if (!codec->EqEncode(*doc, image).Ok()) std::abort();
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto check = [&](std::string_view t) {
        if (layout16) {
            compare<eq::EqService, eq_legacy::EqService>(t);
        } else {
            compare<eq::EqService12ch, eq_legacy::EqService12ch>(t);
        }
    };
    check(text);
    if (text.size() >= 2 && text[0] == '{') check("{\"\\u0058\":0," + std::string(text.substr(1)));
    return 0;
}
