#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace platform {

/// One direction of a text conversion, fed in pieces. A multi-byte sequence split between two
/// pieces is held back and completed by the next piece.
///
/// Threads: a converter keeps state between pieces; one thread uses it at a time.
class TextConverter {
public:
    virtual ~TextConverter() = default;
    /// Converts `in` and appends the result to `out`.
    virtual common::Status Write(std::string_view in, std::string& out) = 0;
    /// Ends the input: a sequence still held back is handled as an incomplete one.
    virtual common::Status Close(std::string& out) = 0;
};

/// A text encoding other than UTF-8, as converters to and from UTF-8. The system's converter
/// stands behind it (glibc's iconv on POSIX), so that a port swaps only the implementation.
class TextEncoding {
public:
    virtual ~TextEncoding() = default;
    /// To UTF-8. Invalid sequences, and one cut at the end of the input, become U+FFFD; the
    /// decoder fails only when the system cannot convert at all.
    virtual common::Result<std::unique_ptr<TextConverter>> NewDecoder() const = 0;
    /// From UTF-8. Input that is not UTF-8 fails the conversion.
    virtual common::Result<std::unique_ptr<TextConverter>> NewEncoder() const = 0;
};

/// GB18030, the Simplified Chinese national encoding (a superset of GB2312 and GBK).
std::shared_ptr<const TextEncoding> Gb18030();

}  // namespace platform
