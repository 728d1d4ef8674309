/*
 * Encodes single CBOR items and decodes a whole message that must be one map. The writer puts a
 * head in front of each item and appends to one output buffer. The decoder moves a Reader over the
 * input with a single shared position; its steps return false on failure and leave the first error
 * message behind. Integers, strings, booleans and null keep their values, while arrays, nested
 * maps and floats are walked only to find where they end. The resulting map holds the entries with
 * text keys.
 */
#include "nmp/Cbor.h"

#include <limits>

namespace nmp {

// Writes the item's type and its argument in the shortest form. The type takes the top three bits;
// the low five hold the argument itself below 24, or a code from 24 to 27 saying that 1, 2, 4 or 8
// bytes follow. For example, type 0 with 500 becomes 19 01 F4.
void CborWriter::head(std::uint8_t major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
        out_.push_back(static_cast<std::uint8_t>(m | arg));
        return;
    }
    int n;
    std::uint8_t ai;
    if (arg <= 0xFFu) {
        n = 1;
        ai = 24;
    } else if (arg <= 0xFFFFu) {
        n = 2;
        ai = 25;
    } else if (arg <= 0xFFFFFFFFu) {
        n = 4;
        ai = 26;
    } else {
        n = 8;
        ai = 27;
    }
    out_.push_back(static_cast<std::uint8_t>(m | ai));
    // The most significant byte goes first, as CBOR requires.
    for (int i = n - 1; i >= 0; --i) {
        out_.push_back(static_cast<std::uint8_t>((arg >> (8 * i)) & 0xFFu));
    }
}

void CborWriter::Int(std::int64_t v) {
    if (v >= 0) {
        head(0, static_cast<std::uint64_t>(v));
    } else {
        // -1 - v without overflow for INT64_MIN.
        head(1, static_cast<std::uint64_t>(-(v + 1)));
    }
}

void CborWriter::Text(std::string_view s) {
    // The length counts bytes, not characters.
    head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
}

void CborWriter::Bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

std::string_view CborValue::KindName() const {
    switch (kind) {
        case Kind::Unsigned:
            return "unsigned integer";
        case Kind::Negative:
            return "negative integer";
        case Kind::Bytes:
            return "byte string";
        case Kind::Text:
            return "UTF-8 text string";
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Other:
            break;
    }
    return "other";
}

namespace {

// Item() calls itself for nested items, so this bounds how much stack a deeply nested input can
// use.
constexpr int kMaxDepth = 32;
constexpr std::uint64_t kIndefinite = std::numeric_limits<std::uint64_t>::max();

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

    bool AtEnd() const { return pos_ >= d_.size(); }
    const std::string& Err() const { return err_; }

    // Reads one head. `arg` is kIndefinite for additional info 31.
    bool Head(std::uint8_t& major, std::uint8_t& ai, std::uint64_t& arg) {
        if (pos_ >= d_.size()) return fail("cbor: unexpected EOF");
        const std::uint8_t b = d_[pos_++];
        major = static_cast<std::uint8_t>(b >> 5);
        ai = static_cast<std::uint8_t>(b & 0x1Fu);
        if (ai < 24) {
            arg = ai;
            return true;
        }
        if (ai == 31) {
            if (major == 0 || major == 1 || major == 6)
                return fail("cbor: invalid additional information 31");
            arg = kIndefinite;
            return true;
        }
        if (ai > 27) return fail("cbor: invalid additional information");
        // Codes 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes.
        const std::size_t n = std::size_t{1} << (ai - 24);
        // pos_ never passes the end, so the subtraction cannot wrap, whereas adding n to the
        // position might.
        if (d_.size() - pos_ < n) return fail("cbor: unexpected EOF");
        arg = 0;
        for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | d_[pos_++];
        return true;
    }

    // Reads one whole data item into `v` (containers and floats only skipped).
    bool Item(CborValue& v, int depth) {
        if (depth > kMaxDepth) return fail("cbor: exceeded max nested level");
        std::uint8_t major = 0, ai = 0;
        std::uint64_t arg = 0;
        if (!Head(major, ai, arg)) return false;
        // Callers reuse the same value for item after item, and str() appends, so the old content
        // has to go first.
        v = CborValue{};
        switch (major) {
            case 0:
                v.kind = CborValue::Kind::Unsigned;
                v.arg = arg;
                return true;
            case 1:
                v.kind = CborValue::Kind::Negative;
                // The argument is kept as encoded: the number meant is -1 - arg, so 499 stands for
                // -500. It can lie below what a signed 64-bit integer holds.
                v.arg = arg;
                return true;
            case 2: {
                v.kind = CborValue::Kind::Bytes;
                std::string tmp;
                if (!str(2, arg, tmp)) return false;
                v.bytes.assign(tmp.begin(), tmp.end());
                return true;
            }
            case 3:
                v.kind = CborValue::Kind::Text;
                return str(3, arg, v.text);
            case 4: {
                v.kind = CborValue::Kind::Other;
                CborValue skip;
                // A huge declared count does no harm by itself: each item takes at least one byte,
                // so the loop ends with an error once the input runs out.
                for (std::uint64_t i = 0; arg == kIndefinite || i < arg; ++i) {
                    if (arg == kIndefinite && breakNext()) break;
                    if (!Item(skip, depth + 1)) return false;
                }
                return true;
            }
            case 5: {
                v.kind = CborValue::Kind::Other;
                CborValue skip;
                for (std::uint64_t i = 0; arg == kIndefinite || i < arg; ++i) {
                    if (arg == kIndefinite && breakNext()) break;
                    // Key and value are read as a pair, and a break is looked for only before the
                    // key. One in place of a value reaches Item() and is refused there.
                    if (!Item(skip, depth + 1) || !Item(skip, depth + 1)) return false;
                }
                return true;
            }
            case 6:
                // Tags count towards the depth as well, so a long chain of them is bounded like
                // nested containers.
                return Item(v, depth + 1);  // a tag: the tagged item counts
            default:                        // 7: simple values and floats
                if (arg == kIndefinite) return fail("cbor: unexpected \"break\" code");
                if (ai < 24 || ai == 24) {
                    if (arg == 20 || arg == 21) {
                        v.kind = CborValue::Kind::Bool;
                        v.boolean = arg == 21;
                    } else if (arg == 22) {
                        v.kind = CborValue::Kind::Null;
                    } else {
                        v.kind = CborValue::Kind::Other;
                    }
                } else {
                    v.kind = CborValue::Kind::Other;  // half, single or double float
                }
                return true;
        }
    }

    // True (and consumed) when the next byte is the "break" stop code.
    bool breakNext() {
        // At the end of the input this is simply false, and the caller's next read reports the
        // missing data.
        if (pos_ < d_.size() && d_[pos_] == 0xFF) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool fail(const char* msg) {
        // The first message is the one nearest the cause, so later failures do not replace it.
        if (err_.empty()) err_ = msg;
        return false;
    }

private:
    // Appends a string's bytes to `out`. An indefinite-length string is a run of chunks ended by a
    // break: 7F 61 61 61 62 FF yields "ab".
    bool str(std::uint8_t major, std::uint64_t len, std::string& out) {
        if (len != kIndefinite) {
            // Compared at 64 bits before the cast below, so an oversized length cannot be cut down
            // to one that fits.
            if (len > d_.size() - pos_) return fail("cbor: unexpected EOF");
            const auto n = static_cast<std::size_t>(len);
            out.append(reinterpret_cast<const char*>(d_.data() + pos_), n);
            pos_ += n;
            return true;
        }
        for (;;) {
            if (pos_ >= d_.size()) return fail("cbor: unexpected EOF");
            if (breakNext()) return true;
            std::uint8_t m = 0, ai = 0;
            std::uint64_t n = 0;
            if (!Head(m, ai, n)) return false;
            // Chunks must be of the same string type and have a definite length, so the call below
            // never goes more than one level deep.
            if (m != major || n == kIndefinite) {
                return fail("cbor: wrong element type in indefinite-length string");
            }
            if (!str(major, n, out)) return false;
        }
    }

    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
    std::string err_;
};

}  // namespace

// Decodes one map that must take up the whole input. Any malformed item fails the whole call, and
// the entries read so far are dropped.
common::Result<CborMap> DecodeCborMap(std::span<const std::uint8_t> data) {
    Reader r(data);
    std::uint8_t major = 0, ai = 0;
    std::uint64_t count = 0;
    // Tags in front of the map are read over.
    do {
        if (!r.Head(major, ai, count)) return common::Error(r.Err());
    } while (major == 6);
    if (major != 5) return common::Error("cbor: body is not a map");
    CborMap out;
    CborValue key;
    CborValue val;
    for (std::uint64_t i = 0; count == kIndefinite || i < count; ++i) {
        if (count == kIndefinite && r.breakNext()) break;
        if (!r.Item(key, 1) || !r.Item(val, 1)) return common::Error(r.Err());
        // An entry with another kind of key is still read in full, which keeps the position right,
        // and is then left out.
        if (key.kind == CborValue::Kind::Text)
            out.emplace_back(std::move(key.text), std::move(val));
    }
    // Bytes after the map are an error, not ignored.
    if (!r.AtEnd()) return common::Error("cbor: extraneous data");
    return out;
}

}  // namespace nmp
