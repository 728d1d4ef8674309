/*
 * Renders bytes as hex with a text column, withholds those marked secret, and writes console text
 * to standard output.
 */
#include "Diag.h"

#include <cstdio>
#include <mutex>

namespace nmserial::diag {

std::string HexDump(std::span<const std::uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t off = 0; off < data.size(); off += 16) {
        char head[32];
        std::snprintf(head, sizeof head, "%08zx  ", off);
        out += head;
        std::string chars;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (off + i < data.size()) {
                std::uint8_t b = data[off + i];
                out += kHex[b >> 4];
                out += kHex[b & 15];
                out += ' ';
                chars += (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
            } else {
                // Blank cells keep the text column of a short last row in line with the rows
                // above.
                out += "   ";
            }
        }
        out += " |" + chars + "|\n";
    }
    return out;
}

// Bytes 4 and 5 are the group in the message header, low byte first, so group 3 matches. The size
// test comes first, which keeps a shorter message from being read past its end.
bool IsSecret(std::span<const std::uint8_t> msg) {
    return msg.size() >= 6 && msg[4] == 3 && msg[5] == 0;
}

std::string SafeDump(std::span<const std::uint8_t> data, bool secret) {
    return secret ? std::string("[redacted]\n") : HexDump(data);
}

void Debug(const std::string& text) { (void)text; }

void Console(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace nmserial::diag
