#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

/// Parses Intel HEX text into a new image. Accepts record types 00 to 05, upper- and lower-case
/// digits, blank lines and "\n", "\r\n" or "\r" line ends; stops at the end-of-file record.
/// Errors (InvalidArgument, with the line number): a line without ':', odd or non-hex digits, a
/// length that disagrees with the record, a wrong checksum, an unknown record type, a malformed
/// address record, data overlapping earlier data or past the 32-bit address space, a missing
/// end-of-file record.
common::Result<Image> ParseHex(std::string_view text);

/// Loads the Intel HEX file at `path`. On failure prints the error and returns it (Io when the
/// file cannot be read, otherwise the error of `ParseHex`); on success prints a summary of the
/// image.
common::Result<Image> LoadHex(const std::string& path);

}  // namespace hexa
