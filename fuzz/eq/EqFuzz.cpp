// The parameter codec on arbitrary input. The first byte picks the layout and the direction:
// - decode: the rest is an image read at an address taken from the next two bytes; the result
//   must be empty or valid JSON, and it must encode without trouble;
// - encode: the rest is a document; the quick parser and the full parser must give the same
//   image (an escaped member name in front sends the document to the full parser).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eq/EqService.h"
#include "jsonpath/JsonPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::unique_ptr<eq::EqCodec> codec;
    if (data[0] & 1) {
        codec = std::make_unique<eq::EqService>();
    } else {
        codec = std::make_unique<eq::EqService12ch>();
    }
    codec->SetTrace(nullptr);
    if (data[0] & 2) {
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
    hexa::Image quick;
    if (!codec->EqEncode(text, quick).Ok()) std::abort();
    // Only a text that starts an object directly can take the escaped name in front.
    if (text.size() < 2 || text[0] != '{') return 0;
    hexa::Image full;
    const std::string forced = "{\"\\u0058\":0," + std::string(text.substr(1));
    if (!codec->EqEncode(forced, full).Ok()) std::abort();
    // ("{}" turns into a text that is not valid, but neither encodes anything.)
    if (!(quick == full)) std::abort();
    return 0;
}
