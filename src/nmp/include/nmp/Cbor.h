#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Result.h"

namespace nmp {

/// The small CBOR writer behind message bodies: definite lengths only, shortest integer heads,
/// no tags, no re-ordering. Appends to its buffer.
class CborWriter {
public:
    explicit CborWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void MapHeader(std::uint64_t count) { head(5, count); }
    void ArrayHeader(std::uint64_t count) { head(4, count); }
    void Uint(std::uint64_t v) { head(0, v); }
    void Int(std::int64_t v);
    void Text(std::string_view s);
    void Bytes(std::span<const std::uint8_t> b);
    void Null() { out_.push_back(0xF6); }
    void Bool(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }

private:
    void head(std::uint8_t major, std::uint64_t arg);
    std::vector<std::uint8_t>& out_;
};

/// One decoded value of a map. Arrays, maps, floats, undefined and simple values are read over
/// and kept only as `Other`; indefinite-length strings arrive joined.
struct CborValue {
    enum class Kind { Unsigned, Negative, Bytes, Text, Null, Bool, Other };
    Kind kind = Kind::Other;
    std::uint64_t arg = 0;            // Unsigned: the value; Negative: the value is -1 - arg
    std::vector<std::uint8_t> bytes;  // Bytes
    std::string text;                 // Text
    bool boolean = false;             // Bool

    /// A short name of the kind for error messages ("unsigned integer", "byte string", ...).
    std::string_view KindName() const;
};

/// The entries of one map, in the order received; entries with keys that are not text strings
/// are left out.
using CborMap = std::vector<std::pair<std::string, CborValue>>;

/// Decodes `data` as exactly one CBOR map (definite or indefinite length, tags skipped).
/// Fails with a message that starts with "cbor: " on malformed input, on a top-level item that
/// is no map, on nesting deeper than 32 levels, and on bytes left after the map.
common::Result<CborMap> DecodeCborMap(std::span<const std::uint8_t> data);

}  // namespace nmp
