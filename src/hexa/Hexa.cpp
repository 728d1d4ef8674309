/*
 * Converts a memory image to and from Intel HEX text, and lays a CRC in front of a block placed in
 * an image. Writing is one pass that turns runs of bytes into records and hands the text on to be
 * saved. Reading goes through a parser fed in chunks: characters gather into a line, each finished
 * line is checked and applied to the image, and the result is taken once at the end. The parser
 * carries the current base address, the unfinished line and the first error from one chunk to the
 * next, so chunks must arrive in file order.
 */
#include "hexa/Hexa.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "crc/Crc16.h"
#include "platform/FileReplace.h"

namespace hexa {
namespace {

using common::Error;
using common::ErrorKind;

constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEof = 0x01;
constexpr std::uint8_t kExtSegment = 0x02;
constexpr std::uint8_t kStartSegment = 0x03;
constexpr std::uint8_t kExtLinear = 0x04;
constexpr std::uint8_t kStartLinear = 0x05;
constexpr std::size_t kBytesPerRecord = 16;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes one record as a line. The count takes a single byte, so data must not exceed 255 bytes.
// The checksum makes all bytes of the record add up to 0 modulo 256: an end-of-file record sums to
// 1, so it ends in FF and reads :00000001FF.
void appendRecord(std::string& out, std::uint16_t offset, std::uint8_t type,
                  std::span<const std::uint8_t> data) {
    auto put = [&](std::uint8_t b) {
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0x0F]);
    };
    const auto count = static_cast<std::uint8_t>(data.size());
    const auto hi = static_cast<std::uint8_t>(offset >> 8);
    const auto lo = static_cast<std::uint8_t>(offset & 0xFF);
    unsigned sum = 0u + count + hi + lo + type;
    out.push_back(':');
    put(count);
    put(hi);
    put(lo);
    put(type);
    for (std::uint8_t b : data) {
        put(b);
        sum += b;
    }
    // A sum whose low byte is 0 gives 0x100 here, which the outer mask folds to 00.
    put(static_cast<std::uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    out.push_back('\n');
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Error lineError(std::size_t line, const char* what) {
    return Error(ErrorKind::InvalidArgument,
                 "Intel HEX line " + std::to_string(line) + ": " + what);
}

// err is an errno value, which the caller must pick up before another library call changes it.
Error ioError(const std::string& what, const std::string& path, int err) {
    return Error(ErrorKind::Io, what + " " + path + ": " + std::strerror(err));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// Stores the CRC high byte first at base + kCrcOffset and the block directly after it. The CRC
// covers only the block, not its address.
void AddMemCrc(Image& image, std::uint32_t base, std::span<const std::uint8_t> block) {
    const std::uint16_t crc = crc::Crc16Xmodem(block);
    const std::array<std::uint8_t, 2> crcBytes = {static_cast<std::uint8_t>(crc >> 8),
                                                  static_cast<std::uint8_t>(crc & 0xFF)};
    // A refused block leaves the image as it was; the file then lacks it, as intended.
    (void)image.Add(base + kCrcOffset, crcBytes);
    (void)image.Add(base + kCrcOffset + 2, block);
    std::printf("AddMemCrc Value %x, data size %zu\r\n", static_cast<unsigned>(crc), block.size());
}

// A run is cut wherever the upper 16 address bits change. For 32 bytes at 0x1FFF8, it writes 8
// bytes at offset FFF8, an extended address record for 0002, then 16 bytes at 0000 and 8 at 0010.
std::string ToHex(const Image& image) {
    std::string out;
    // A full record has 32 data digits and 12 other characters, counting the colon and line end.
    // This is only an estimate: many short runs need more, and the string then grows.
    out.reserve(image.Size() * 2 + image.Size() / 16 * 12 + 64);
    if (image.HasStart()) appendRecord(out, 0, kStartLinear, be32(image.Start()));
    // Starts empty, which differs from every value, so even data below 64 KiB gets an extended
    // address record first.
    std::optional<std::uint16_t> upper;
    for (const Run& run : image.Runs()) {
        std::size_t pos = 0;
        while (pos < run.data.size()) {
            const std::uint32_t addr = run.addr + static_cast<std::uint32_t>(pos);
            const auto hi = static_cast<std::uint16_t>(addr >> 16);
            if (upper != hi) {
                const std::array<std::uint8_t, 2> ela = {static_cast<std::uint8_t>(hi >> 8),
                                                         static_cast<std::uint8_t>(hi & 0xFF)};
                appendRecord(out, 0, kExtLinear, ela);
                upper = hi;
            }
            // At most 16 bytes, and never across a 64 KiB boundary.
            const std::size_t toBoundary = 0x10000u - (addr & 0xFFFFu);
            const std::size_t n =
                std::min<std::size_t>({kBytesPerRecord, run.data.size() - pos, toBoundary});
            appendRecord(out, static_cast<std::uint16_t>(addr & 0xFFFF), kData,
                         std::span(run.data).subspan(pos, n));
            pos += n;
        }
    }
    appendRecord(out, 0, kEof, {});
    return out;
}

common::Status Save(const Image& image, const std::string& path) {
    if (auto st = platform::SaveFileAtomically(path, ToHex(image)); !st.Ok()) return st;
    std::printf("save the file: %s\n", path.c_str());
    return common::Ok();
}

// Chunks may split the text anywhere, even inside a record. Once a line has failed, each later
// call returns that same error and consumes nothing.
common::Status HexParser::Feed(std::string_view chunk) {
    if (err_) return *err_;
    for (char c : chunk) {
        if (done_) return common::Ok();  // what follows the end-of-file record is ignored
        // The flag outlives the call, so a "\r" ending one chunk and a "\n" opening the next still
        // count as one line end; otherwise later line numbers would be too high.
        if (afterCr_ && c == '\n') {     // "\r\n" is one line end
            afterCr_ = false;
            continue;
        }
        afterCr_ = c == '\r';
        if (c == '\n' || c == '\r') {
            if (auto st = endLine(); !st.Ok()) return st;
            continue;
        }
        // Bounds the memory that input without line ends can take. The current line is not counted
        // until it ends, hence the + 1.
        if (line_.size() >= kMaxLineLength) {
            err_ = lineError(lineNo_ + 1, "line too long");
            return *err_;
        }
        line_.push_back(c);
    }
    return common::Ok();
}

// Handles a last line that has no line end, then requires the end-of-file record, so a truncated
// file is refused. The image is moved out, so call this once.
common::Result<Image> HexParser::Finish() {
    if (err_) return *err_;
    if (!done_ && !line_.empty()) {
        if (auto st = endLine(); !st.Ok()) return st.Err();
    }
    if (!done_) return Error(ErrorKind::InvalidArgument, "Intel HEX: no end-of-file record");
    return std::move(image_);
}

// The line is counted first so that messages name it correctly, and cleared only after record() is
// done with its view of it.
common::Status HexParser::endLine() {
    ++lineNo_;
    auto st = record(line_);
    line_.clear();
    if (!st.Ok()) err_ = st.Err();
    return st;
}

common::Status HexParser::record(std::string_view line) {
    const std::size_t lineNo = lineNo_;
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (line.empty()) return common::Ok();

    if (line[0] != ':') return lineError(lineNo, "record does not start with ':'");
    line.remove_prefix(1);
    if (line.size() % 2 != 0) return lineError(lineNo, "odd number of hex digits");
    // Ten digits are the five bytes every record has: count, two of offset, type and checksum. The
    // fixed indexes below rely on this.
    if (line.size() < 10) return lineError(lineNo, "record too short");
    // Reusing the member's storage spares an allocation per line.
    std::vector<std::uint8_t>& rec = rec_;
    rec.clear();
    for (std::size_t i = 0; i < line.size(); i += 2) {
        int h = hexValue(line[i]);
        int l = hexValue(line[i + 1]);
        if (h < 0 || l < 0) return lineError(lineNo, "not a hex digit");
        rec.push_back(static_cast<std::uint8_t>(h * 16 + l));
    }
    const std::size_t count = rec[0];
    if (rec.size() != count + 5) return lineError(lineNo, "record length does not match");
    unsigned sum = 0;
    for (std::uint8_t b : rec) sum += b;
    // The checksum byte is part of the sum: 02 00 00 04 00 01 F9 adds up to 0x100, whose low byte
    // is 0.
    if ((sum & 0xFF) != 0) return lineError(lineNo, "checksum mismatch");
    const std::uint32_t offset = std::uint32_t{rec[1]} << 8 | rec[2];
    const std::uint8_t type = rec[3];
    std::span<const std::uint8_t> data(rec.data() + 4, count);
    // Neither helper checks the length, so each case must verify count before calling one.
    auto u16 = [&] { return std::uint32_t{data[0]} << 8 | data[1]; };
    auto u32 = [&] { return u16() << 16 | std::uint32_t{data[2]} << 8 | data[3]; };
    switch (type) {
        case kData: {
            // 64-bit arithmetic keeps the sum from wrapping. With base 0xFFFF0000 and offset
            // 0xFFF0, 16 bytes end exactly at 2^32 and pass, while 17 are refused.
            const std::uint64_t addr = std::uint64_t{base_} + offset;
            if (addr + count > (std::uint64_t{1} << 32))
                return lineError(lineNo, "data past the end of the address space");
            if (!image_.Add(static_cast<std::uint32_t>(addr), data).Ok())
                return lineError(lineNo, "data overlaps earlier data");
            break;
        }
        case kEof:
            if (count != 0) return lineError(lineNo, "end-of-file record with data");
            done_ = true;
            break;
        case kExtSegment:
            if (count != 2 || offset != 0)
                return lineError(lineNo, "malformed extended segment address record");
            // The segment counts in units of 16 bytes, so 0x1234 gives base 0x12340. Either kind
            // of address record replaces the previous base rather than adding to it.
            base_ = u16() << 4;
            break;
        case kStartSegment:
            if (count != 4 || offset != 0)
                return lineError(lineNo, "malformed start segment address record");
            // Segment and offset are folded into one linear address: 10 00 00 20 becomes 0x10020.
            // ToHex therefore writes it back as a start linear record.
            image_.SetStart((u32() >> 16) * 16 + (u32() & 0xFFFF));
            break;
        case kExtLinear:
            if (count != 2 || offset != 0)
                return lineError(lineNo, "malformed extended linear address record");
            base_ = u16() << 16;
            break;
        case kStartLinear:
            if (count != 4 || offset != 0)
                return lineError(lineNo, "malformed start linear address record");
            image_.SetStart(u32());
            break;
        default:
            return lineError(lineNo, "unknown record type");
    }
    return common::Ok();
}

common::Result<Image> ParseHex(std::string_view text) {
    HexParser parser;
    if (auto st = parser.Feed(text); !st.Ok()) return st.Err();
    return parser.Finish();
}

// Reads in 64 KiB pieces and refuses more than maxBytes; a file of exactly that size passes.
common::Result<Image> ReadHexFile(const std::string& path, std::uintmax_t maxBytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Looked at before opening: opening a pipe would wait for a writer, and a device such as
    // /dev/zero never ends.
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return Error(ErrorKind::Io, "no such file: " + path);
    if (!fs::is_regular_file(st)) return Error(ErrorKind::InvalidArgument, "not a file: " + path);
    const std::uintmax_t size = fs::file_size(path, ec);
    auto tooLarge = [&] {
        return Error(ErrorKind::InvalidArgument,
                     "too large: " + path + " (more than " + std::to_string(maxBytes) + " bytes)");
    };
    // A failed size query is not an error here, since the running total below enforces the same
    // limit.
    if (!ec && size > maxBytes) return tooLarge();

    std::ifstream in(path, std::ios::binary);
    if (!in) return ioError("open", path, errno);
    HexParser parser;
    std::array<char, 64 * 1024> buf{};
    std::uintmax_t total = 0;
    // Stops reading once the end-of-file record has been seen, so a long tail after it is not
    // loaded.
    while (!parser.Done()) {
        in.read(buf.data(), buf.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        total += got;
        // The file may have grown since it was looked at.
        if (total > maxBytes) return tooLarge();
        if (auto fed = parser.Feed(std::string_view(buf.data(), got)); !fed.Ok()) return fed.Err();
        if (in.bad()) return ioError("read", path, errno);
        // A short read means the end of the file. A file that fills the last buffer exactly takes
        // one more, empty read.
        if (got < buf.size()) break;
    }
    return parser.Finish();
}

// Sets no practical size limit and prints either the error or a description of the image; the
// caller still gets the result both ways.
common::Result<Image> LoadHex(const std::string& path) {
    auto image = ReadHexFile(path, std::numeric_limits<std::uintmax_t>::max());
    if (!image) {
        std::printf("%s\n", image.Err().Text().c_str());
        return image;
    }
    std::printf("%s\n", image->Describe().c_str());
    return image;
}

}  // namespace hexa
