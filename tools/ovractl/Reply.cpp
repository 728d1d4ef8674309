/*
 * Builds request bytes for the service and turns its reply bytes into printable text. A request is
 * one command byte followed directly by the JSON text. FormatReply tries the forms in turn: a note
 * for an empty reply, a hex dump for bytes that are not text, indented JSON when the text parses,
 * and else the text as it came.
 */
#include "ovractl/Reply.h"

#include <nlohmann/json.hpp>

#include "ovractl/Options.h"

namespace ovractl {
namespace {

// Valid UTF-8 without control characters other than tab, carriage return and line feed.
bool isText(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned min = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            min = 0x10000;
        } else {
            return false;
        }
        if (i + len > bytes.size()) return false;
        // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. E2 82 AC thus gives 0x20AC.
        unsigned cp = c & (0x7fu >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3fu);
        }
        // The min test rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
        // values past the Unicode range fail too.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

}  // namespace

common::Result<std::uint8_t> ParseCommandByte(std::string_view text) {
    // Read as unsigned, not as a byte, so that 256 is seen as out of range and not wrapped to 0.
    const auto value = ReadNumber<unsigned>(text);
    if (!value || *value > 255)
        return common::Error(common::ErrorKind::InvalidArgument,
                             "bad command byte \"" + std::string(text) +
                                 "\": expected a number from 0 to 255 (or 0x00 to 0xff)");
    return static_cast<std::uint8_t>(*value);
}

std::string BuildRequest(std::uint8_t commandByte, std::string_view json) {
    std::string request(1, static_cast<char>(commandByte));
    request.append(json);
    return request;
}

std::string HexBytes(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Where char is signed, a byte such as 0xf0 would shift to a negative index without this
        // cast.
        const auto b = static_cast<unsigned char>(ch);
        if (!out.empty()) out.push_back(' ');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

std::string FormatReply(std::string_view reply) {
    if (reply.empty()) return "(empty reply)";
    if (!isText(reply))
        return "(" + std::to_string(reply.size()) + " bytes, hex) " + HexBytes(reply);
    // ordered_json keeps the members in the order the service wrote them ("method", "type",
    // "rc", "body"); the plain json type would sort them.
    const auto json = nlohmann::ordered_json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::string(reply);
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ovractl
