/*
 * Parses a plain subset of JSON into one flat vector of nodes, in which a container points to its
 * first child and siblings are chained by index. Parse returns false for invalid text and also for
 * valid text it does not handle, such as strings with escapes or non-ASCII bytes, so false does
 * not prove that the text is bad JSON. Keys, strings and numbers are views into the input, which
 * must stay alive and unchanged while the nodes are used. After a successful Parse the root is
 * node 0, and Find, IntOf and NumberOf read values from there, converting numbers only on demand.
 */
#include "FastJson.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace eq_legacy::detail {
namespace {

// Bounds the recursion in value() and so its stack use. The root has depth 0, so depth 64 is still
// accepted.
constexpr int kMaxDepth = 64;
// Names are compared pairwise, so the cost grows with the square of the count; 32 members take at
// most 496 comparisons.
constexpr std::uint32_t kMaxMembersChecked = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Drops the fraction towards zero, -2.7 giving -2, and saturates, because casting a double outside
// the 64-bit range is undefined.
std::int64_t truncate(double d) {
    if (std::isnan(d)) return 0;
    constexpr double kLimit = 9223372036854775808.0;
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

bool parseDouble(std::string_view s, double& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars also accepts words such as "inf" and "nan", which is why the result must be
    // finite. The text must be used up entirely, so "3.5x" fails.
    return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

}  // namespace

bool FastJson::Parse(std::string_view text) {
    // Clearing keeps the vector's capacity, so an instance used again can avoid allocating. The
    // reserve is only an estimate of one node per eight characters; the vector can still grow.
    nodes_.clear();
    nodes_.reserve(text.size() / 8 + 16);
    in_ = text;
    pos_ = 0;
    if (value(0) == kNone) return false;
    skipSpace();
    // Anything but white space after the root value makes the parse fail.
    return pos_ == in_.size();
}

void FastJson::skipSpace() {
    while (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

bool FastJson::string(std::string_view& out) {
    // At the opening quote.
    const std::size_t begin = ++pos_;
    while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"') {
            out = in_.substr(begin, pos_ - begin);
            ++pos_;
            return true;
        }
        // A string without escapes is identical to its source text, so a view is enough and
        // nothing has to be copied or decoded.
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++pos_;
    }
    return false;
}

bool FastJson::number(Node& node) {
    const std::size_t begin = pos_;
    auto digits = [&] {
        const std::size_t from = pos_;
        while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
        return pos_ > from;
    };
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    // A leading zero ends the whole part. In "012" the 1 is left over and the caller refuses it,
    // as JSON requires.
    if (pos_ < in_.size() && in_[pos_] == '0') {
        ++pos_;
    } else if (!digits()) {
        return false;
    }
    // Describes the spelling, not the value: "1e2" is whole but not marked as integer, so IntOf
    // reads it as a double.
    node.integer = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
        ++pos_;
        if (!digits()) return false;
        node.integer = false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (!digits()) return false;
        node.integer = false;
    }
    node.type = Type::Number;
    node.text = in_.substr(begin, pos_ - begin);
    // Values that overflow or underflow a double are left to the full parser.
    double d = 0;
    // An integer of up to 19 characters cannot overflow a double, so the common case skips the
    // conversion.
    if ((!node.integer || node.text.size() > 19) && !parseDouble(node.text, d)) return false;
    return true;
}

std::uint32_t FastJson::value(int depth) {
    if (depth > kMaxDepth) return kNone;
    skipSpace();
    if (pos_ >= in_.size()) return kNone;
    // The node is added before its children, which puts the root at 0. It is addressed by index
    // from here on, because the recursive calls can grow the vector and invalidate references.
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    const char c = in_[pos_];
    auto literal = [&](std::string_view word, Type type) {
        // Only the word itself is compared; in "nullx" the x is left for the caller, which refuses
        // it.
        if (in_.substr(pos_, word.size()) != word) return kNone;
        pos_ += word.size();
        nodes_[index].type = type;
        return index;
    };
    switch (c) {
        case 'n':
            return literal("null", Type::Null);
        case 't':
            return literal("true", Type::True);
        case 'f':
            return literal("false", Type::False);
        case '"': {
            std::string_view s;
            if (!string(s)) return kNone;
            nodes_[index].type = Type::String;
            nodes_[index].text = s;
            return index;
        }
        case '[':
        case '{': {
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            nodes_[index].type = object ? Type::Object : Type::Array;
            ++pos_;
            skipSpace();
            // The empty container is handled here alone, so a closing bracket after a comma, as in
            // "[1,]", is an error.
            if (pos_ < in_.size() && in_[pos_] == close) {
                ++pos_;
                return index;
            }
            // Remembering the last child lets the next one be linked without walking the chain.
            std::uint32_t last = kNone;
            std::uint32_t members = 0;
            while (true) {
                std::string_view key;
                if (object) {
                    skipSpace();
                    if (pos_ >= in_.size() || in_[pos_] != '"' || !string(key)) return kNone;
                    skipSpace();
                    if (pos_ >= in_.size() || in_[pos_] != ':') return kNone;
                    ++pos_;
                }
                const std::uint32_t child = value(depth + 1);
                if (child == kNone) return kNone;
                // Set once the child is complete; for array elements the key stays empty.
                nodes_[child].key = key;
                if (last == kNone) {
                    nodes_[index].first = child;
                } else {
                    nodes_[last].next = child;
                }
                last = child;
                ++members;
                skipSpace();
                if (pos_ >= in_.size()) return kNone;
                if (in_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (in_[pos_] != close) return kNone;
                ++pos_;
                break;
            }
            if (object) {
                // Repeated names are read differently by different parsers: not handled here.
                if (members > kMaxMembersChecked) return kNone;
                // Comparing the raw text is exact, since names with escapes were already refused.
                for (auto a = nodes_[index].first; a != kNone; a = nodes_[a].next)
                    for (auto b = nodes_[a].next; b != kNone; b = nodes_[b].next)
                        if (nodes_[a].key == nodes_[b].key) return kNone;
            }
            return index;
        }
        default:
            if (c == '-' || isDigit(c)) return number(nodes_[index]) ? index : kNone;
            return kNone;
    }
}

std::uint32_t FastJson::Member(std::uint32_t object, std::string_view name) const {
    if (object == kNone || nodes_[object].type != Type::Object) return kNone;
    for (auto c = nodes_[object].first; c != kNone; c = nodes_[c].next)
        if (nodes_[c].key == name) return c;
    return kNone;
}

std::uint32_t FastJson::Find(std::uint32_t from, std::string_view path) const {
    std::uint32_t cur = from;
    // Takes one dotted element per round, as a name in an object and a zero-based index in an
    // array: "biquad.1.gain" is the gain of the second entry. An empty path returns `from` itself.
    while (cur != kNone && !path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view element = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        const Node& n = nodes_[cur];
        if (n.type == Type::Object) {
            cur = Member(cur, element);
        } else if (n.type == Type::Array) {
            std::size_t idx = 0;
            auto [p, ec] = std::from_chars(element.data(), element.data() + element.size(), idx);
            if (element.empty() || ec != std::errc() || p != element.data() + element.size())
                return kNone;
            // An index past the end runs off the chain and leaves kNone, which ends the loop as
            // not found.
            cur = n.first;
            for (; cur != kNone && idx > 0; --idx) cur = nodes_[cur].next;
        } else {
            return kNone;
        }
    }
    return cur;
}

std::int64_t FastJson::IntOf(std::uint32_t i) const {
    if (i == kNone) return 0;
    const Node& n = nodes_[i];
    const std::string_view s = n.text;
    switch (n.type) {
        case Type::True:
            return 1;
        case Type::Number: {
            if (n.integer) {
                // Three attempts in order: signed, unsigned, then double. 18446744073709551615
                // fits only the unsigned form and becomes -1; 100000000000000000000 fits neither
                // and saturates at the largest signed value.
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
                if (ec == std::errc() && p == s.data() + s.size()) return v;
                std::uint64_t u = 0;
                auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
                // Values are kept by their low bits.
                if (ecu == std::errc() && pu == s.data() + s.size())
                    return static_cast<std::int64_t>(u);
            }
            double d = 0;
            return parseDouble(s, d) ? truncate(d) : 0;
        }
        case Type::String: {
            // A string must be a whole decimal integer, so "12" gives 12 but "3.5" gives 0, while
            // NumberOf reads it as 3.5.
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
            return v;
        }
        default:
            return 0;
    }
}

double FastJson::NumberOf(std::uint32_t i) const {
    if (i == kNone) return 0;
    const Node& n = nodes_[i];
    double d = 0;
    switch (n.type) {
        case Type::True:
            return 1;
        case Type::Number:
        case Type::String:
            // Strings count as numbers here because the gain decoder writes its value as text;
            // unreadable text gives 0.
            return parseDouble(n.text, d) ? d : 0;
        default:
            return 0;
    }
}

}  // namespace eq_legacy::detail
