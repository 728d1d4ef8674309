#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// A read-only JSON tree over the text it was parsed from, for encoding whole documents quickly.
// It takes only a strict subset of JSON: strings without escapes and with ASCII characters only,
// objects without repeated member names, nesting up to 64 levels, numbers that parse to finite
// values. `Parse` returns false for anything else (valid or not); the caller then uses the full
// parser, which reads the subset the same way.
namespace eq_legacy::detail {

class FastJson {
public:
    enum class Type : std::uint8_t { Null, False, True, Number, String, Array, Object };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    struct Node {
        Type type = Type::Null;
        bool integer = false;         // a number without fraction or exponent
        std::uint32_t first = kNone;  // first child (arrays and objects)
        std::uint32_t next = kNone;   // next sibling
        std::string_view key;         // member name inside an object
        std::string_view text;        // number text or string content
    };

    bool Parse(std::string_view text);
    const Node& At(std::uint32_t i) const { return nodes_[i]; }

    /// The node at a dotted path of member names and array indexes below `from`, or kNone.
    std::uint32_t Find(std::uint32_t from, std::string_view path) const;
    /// The child of an object by name, or kNone.
    std::uint32_t Member(std::uint32_t object, std::string_view name) const;

    /// The value rules of the codec (see jsonpath): integers truncated toward zero, decimal
    /// strings parsed, true as 1, anything else 0. kNone reads as missing.
    std::int64_t IntOf(std::uint32_t i) const;
    double NumberOf(std::uint32_t i) const;

private:
    std::uint32_t value(int depth);
    bool string(std::string_view& out);
    bool number(Node& node);
    void skipSpace();

    std::vector<Node> nodes_;
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace eq_legacy::detail
