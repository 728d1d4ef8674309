/*
 * Builds one-line JSON log records by appending to a string, without a JSON library. JsonLine
 * writes the keys as fixed text and sends each value through AppendJsonString, which copies valid
 * UTF-8 unchanged and escapes the rest, so arbitrary bytes in a message still give a parsable
 * line. The time value comes from Rfc3339NanoUtc.
 */
#include "logger/JsonLine.h"

#include <fmt/format.h>

#include <ctime>

#include "common/LocalTime.h"

namespace logger {
namespace {

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not a valid one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes; a stray
    // continuation byte such as 0xA9 matches no pattern and gives 0.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // 0xC0 and 0xC1 could only encode values below 0x80, which fit in one byte.
    if (len == 2 && c < 0xC2) return 0;                          // overlong
    if (len == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (len == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    if (len == 4 && c == 0xF0 && byte(i + 1) < 0x90) return 0;   // overlong
    // F4 90 would start at U+110000, just past the last code point; lead bytes 0xF5 to 0xF7 pass
    // the length test above and are caught here.
    if (len == 4 && (c > 0xF4 || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
    return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    // The loop header does not advance i, so each branch must do it; "continue" inside the switch
    // goes on with this loop.
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '<':
                out += "\\u003c";
                ++i;
                continue;
            case '>':
                out += "\\u003e";
                ++i;
                continue;
            case '&':
                out += "\\u0026";
                ++i;
                continue;
            default:
                break;
        }
        // Where char is signed, 0xC3 would be negative and pass for a control character without
        // this cast.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
            ++i;
            continue;
        }
        std::size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        out.append(text.substr(i, len));
        i += len;
    }
    out.push_back('"');
}

std::string Rfc3339NanoUtc(std::chrono::system_clock::time_point t) {
    const auto f = common::SplitTime(t, common::TimeZone::Utc);
    const auto nanos = f.fraction.count();
    std::string out = common::DateTimeText(f.calendar, 'T', ':');
    if (nanos != 0) {
        // Padding to nine digits keeps the leading zeros: 42000000 becomes "042000000", then
        // "042". As nanos is not 0 here, at least one digit remains.
        std::string frac = fmt::format("{:09}", nanos);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

std::string JsonLine(std::string_view level, std::string_view message,
                     std::chrono::system_clock::time_point t) {
    std::string line = "{\"level\":";
    AppendJsonString(line, level);
    line += ",\"message\":";
    AppendJsonString(line, message);
    line += ",\"ts\":";
    AppendJsonString(line, Rfc3339NanoUtc(t));
    line += '}';
    return line;
}

}  // namespace logger
