/*
 * Converts bytes to Base64 text and back, with one alphabet string for encoding and a lookup table
 * derived from it for decoding. The encoder writes one unbroken, padded line; the decoder skips
 * line breaks and reports the offset at which the text stops being valid.
 */
#include "nmserial/Base64.h"

#include <array>

namespace nmserial {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks characters outside it, which the decoder tests
// for.
constexpr std::array<std::int8_t, 256> makeReverse() {
    std::array<std::int8_t, 256> r{};
    r.fill(-1);
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}

constexpr auto kReverse = makeReverse();

common::Error illegalAt(std::size_t offset) {
    return common::Error(common::ErrorKind::InvalidArgument,
                         "illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest > 0) {
        // One byte left gives two characters and "==", two give three and "=": 4D becomes TQ==, 4D
        // 61 becomes TWE=.
        unsigned v = unsigned{data[i]} << 16;
        if (rest == 2) v |= unsigned{data[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

common::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    unsigned quad[4];
    std::size_t have = 0;     // characters of the current group
    std::size_t padding = 0;  // "=" seen in the current group
    std::size_t lastPos = 0;
    bool finished = false;  // a padded group ended the data
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c == '\r' || c == '\n') continue;
        lastPos = pos;
        if (finished) return illegalAt(pos);
        if (c == '=') {
            // Padding can stand in the third or fourth place, since even one byte needs two
            // characters.
            if (have < 2) return illegalAt(pos);
            ++padding;
            quad[have++] = 0;
        } else {
            if (padding > 0 || kReverse[c] < 0) return illegalAt(pos);
            quad[have++] = static_cast<unsigned>(kReverse[c]);
        }
        if (have == 4) {
            unsigned v = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
            out.push_back(static_cast<std::uint8_t>(v >> 16));
            // Each padding character means one byte less, so TQ== yields 4D alone.
            if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
            if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
            finished = padding > 0;
            have = 0;
            padding = 0;
        }
    }
    // The text ended inside a group. The offset is that of the last character that is not a line
    // break, so TWF fails at 2.
    if (have != 0) return illegalAt(lastPos);
    return out;
}

}  // namespace nmserial
