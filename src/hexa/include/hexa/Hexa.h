#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "hexa/Image.h"

/// Parameter and firmware images as Intel HEX files.
namespace hexa {

/// Offset of the checksum from the base address in a parameter image written by `AddMemCrc`;
/// the block follows the two checksum bytes.
inline constexpr std::uint32_t kCrcOffset = 24;

/// Adds the CRC-16/XMODEM of `block` (big-endian) at base + 24 and `block` at base + 26, and
/// prints "AddMemCrc Value %x, data size %d\r\n". Refused additions are ignored.
void AddMemCrc(Image& image, std::uint32_t base, std::span<const std::uint8_t> block);

/// The Intel HEX text of `image`: a start linear address record when the start address is set,
/// the runs in address order as data records of at most 16 bytes (never crossing a 64 KiB
/// boundary) with an extended linear address record before the first data record and wherever
/// the upper 16 address bits change, then the end-of-file record. Lines end in "\n".
std::string ToHex(const Image& image);

/// Writes `image` as Intel HEX to `path` and prints "save the file: " and the path. The text
/// goes to a temporary file beside `path` that is then renamed over it, so a failure never
/// leaves a half-written file under `path`. Errors (Io) name the step that failed.
common::Status Save(const Image& image, const std::string& path);

/// Parses Intel HEX text as it arrives, chunk by chunk, into a new image. Accepts record types
/// 00 to 05, upper- and lower-case digits, blank lines and "\n", "\r\n" or "\r" line ends
/// (also split across chunks); stops at the end-of-file record and ignores what follows.
/// Errors (InvalidArgument, "Intel HEX line N: ..."): a line without ':', odd or non-hex
/// digits, a length that disagrees with the record, a wrong checksum, an unknown record type, a
/// malformed address record, data overlapping earlier data or past the 32-bit address space, a
/// line longer than any record can be; a missing end-of-file record (at Finish). The first
/// error sticks. Memory: the image and one line.
class HexParser {
public:
    /// Longest line taken: a record of 255 data bytes is 521 characters, blanks aside.
    static constexpr std::size_t kMaxLineLength = 4096;

    common::Status Feed(std::string_view chunk);
    /// True once the end-of-file record has been read.
    bool Done() const { return done_; }
    /// The image, after the last chunk.
    common::Result<Image> Finish();

private:
    common::Status endLine();
    common::Status record(std::string_view line);

    Image image_;
    std::uint32_t base_ = 0;
    std::size_t lineNo_ = 0;
    std::string line_;
    std::vector<std::uint8_t> rec_;
    bool afterCr_ = false;
    bool done_ = false;
    std::optional<common::Error> err_;
};

/// Parses Intel HEX text into a new image (HexParser over the whole text).
common::Result<Image> ParseHex(std::string_view text);

/// Reads the Intel HEX file at `path` and parses it as it is read, without printing. Refuses,
/// before reading, what is not a regular file ("not a file: PATH": a folder, a pipe, a device)
/// and a file of more than `maxBytes` ("too large: PATH (more than N bytes)"); Io for a missing
/// file ("no such file: PATH") or one that cannot be read, otherwise the parser's error.
common::Result<Image> ReadHexFile(const std::string& path, std::uintmax_t maxBytes);

/// Loads the Intel HEX file at `path` (ReadHexFile without a size bound). On failure prints
/// the error and returns it; on success prints a summary of the image.
common::Result<Image> LoadHex(const std::string& path);

}  // namespace hexa
