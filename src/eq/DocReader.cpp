#include "DocReader.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "jsonpath/JsonPath.h"

namespace eq::detail {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// The nesting limit of the service's JSON layer, counted the same way: the root container is
// level 1.
constexpr std::size_t kMaxDepth = jsonpath::kMaxDepth;
// Texts up to this size are read with the reader's own buffers, which then keep their capacity;
// a larger one gets buffers of its own, so that one huge request does not hold memory for the
// rest of the thread's life.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// The JSON layer skips a UTF-8 byte order mark at the start of a text; simdjson does not.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::int64_t truncate(double d) {
    if (std::isnan(d)) return 0;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// simdjson's token views run on over the white space up to the next token.
std::string_view trimRight(std::string_view s) {
    while (!s.empty()) {
        const char c = s.back();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        s.remove_suffix(1);
    }
    return s;
}

// The JSON number grammar; `integer` when there is neither fraction nor exponent. simdjson's
// first pass cuts tokens at white space and punctuation only, so "01", "1.", "-" or "1x" reach
// here as tokens.
bool numberSyntax(std::string_view s, bool& integer) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && isDigit(s[i])) ++i;
        return i > from;
    };
    if (i < n && s[i] == '-') ++i;
    if (i < n && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    integer = true;
    if (i < n && s[i] == '.') {
        ++i;
        if (!digits()) return false;
        integer = false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
        integer = false;
    }
    return i == n;
}

// A number token as the JSON layer reads it: integers as int64, else as uint64 (kept by their
// low bits), else as a double like numbers with a fraction or exponent; a value too large for a
// double is refused (the text is not valid), one too small reads as zero.
bool parseNumberText(std::string_view token, Value& out) {
    const std::string_view s = trimRight(token);
    bool integer = false;
    if (!numberSyntax(s, integer)) return false;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (integer) {
        std::int64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
            out.i = v;
            out.d = static_cast<double>(v);
            return true;
        }
        std::uint64_t u = 0;
        if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc() && p == last) {
            out.i = static_cast<std::int64_t>(u);
            out.d = static_cast<double>(u);
            return true;
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod tells them apart the way the JSON layer does.
        const std::string copy(s);
        d = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || p != last) {
        return false;
    }
    if (!std::isfinite(d)) return false;
    out.d = d;
    out.i = truncate(d);
    return true;
}

// A number value, read as parseNumberText does. simdjson's number parser takes the common cases
// (the JSON grammar, integers within 64 bits, finite doubles correctly rounded like strtod) much
// faster; whatever it refuses (integers beyond 64 bits, overflow, underflow, bad syntax) is
// left to parseNumberText.
bool numberValue(od::number& n, Value& out) {
    switch (n.get_number_type()) {
        case od::number_type::signed_integer:
            out.i = n.get_int64();
            out.d = static_cast<double>(out.i);
            return true;
        case od::number_type::unsigned_integer:
            out.i = static_cast<std::int64_t>(n.get_uint64());
            out.d = static_cast<double>(n.get_uint64());
            return true;
        case od::number_type::floating_point_number:
            out.d = n.get_double();
            out.i = truncate(out.d);
            return std::isfinite(out.d);
    }
    return false;
}

bool parseNumber(od::value& from, Value& out) {
    od::number n;
    if (from.get_number().get(n) == SUCCESS && numberValue(n, out)) return true;
    out = {};
    return parseNumberText(from.raw_json_token(), out);
}

// A string's content read as a value: a decimal integer for `i`, a finite number for `d`.
Value stringValue(std::string_view s) {
    Value v;
    if (s.empty()) return v;
    const char* last = s.data() + s.size();
    std::int64_t i = 0;
    if (auto [p, ec] = std::from_chars(s.data(), last, i); ec == std::errc() && p == last) v.i = i;
    double d = 0;
    if (auto [p, ec] = std::from_chars(s.data(), last, d);
        ec == std::errc() && p == last && std::isfinite(d))
        v.d = d;
    return v;
}

// The part of a quoted text before its closing quote or first escape. simdjson's first pass has
// checked that the string is closed, is valid UTF-8 and holds no raw control characters.
std::string_view plainPrefix(const char* begin) {
    const char* p = begin;
    while (*p != '"' && *p != '\\') ++p;
    return {begin, static_cast<std::size_t>(p - begin)};
}

bool isPlain(std::string_view prefix) { return prefix.data()[prefix.size()] == '"'; }

// A member name: straight from the input when it holds no escape, else unescaped (which also
// checks its escapes).
bool keyOf(od::field& f, std::string_view& key) {
    key = plainPrefix(f.key().raw());
    if (isPlain(key)) return true;
    return f.unescaped_key().get(key) == SUCCESS;
}

// A string value's content, unescaped only when it holds escapes. The value is always consumed:
// simdjson skips a value left unread without checking it, and takes a string followed by a
// colon for a member name while skipping.
template <class V>
bool stringOf(V& v, std::string_view token, std::string_view& out) {
    out = plainPrefix(token.data() + 1);  // past the opening quote
    if (isPlain(out)) {
        od::raw_json_string raw;
        return v.get_raw_json_string().get(raw) == SUCCESS;
    }
    return v.get_string().get(out) == SUCCESS;
}

int visitOf(std::string_view key) {
    for (std::size_t i = 0; i < kVisits.size(); ++i)
        if (key == kVisits[i].member) return static_cast<int>(i);
    return -1;
}

// The slot of a biquad stage member, or -1. Switching on the length first keeps every compare
// to a fixed size (this runs for every member of every stage).
int stageSlot(std::string_view key) {
    switch (key.size()) {
        case 4:
            if (key == "type") return kType;
            if (key == "gain") return kGain;
            return -1;
        case 5:
            return key == "order" ? kOrder : -1;
        case 7:
            if (key == "iBiquad") return kIBiquad;
            if (key == "bBypass") return kBBypass;
            if (key == "quality") return kQuality;
            return -1;
        case 9:
            return key == "frequency" ? kFrequency : -1;
        case 10:
            return key == "filterType" ? kFilterType : -1;
        default:
            return -1;
    }
}

// True when the member name at `raw` (just past its opening quote) is exactly `name`, written
// without escapes. The input is padded, so reading past a short name stays in the buffer.
template <std::size_t N>
bool rawIs(const char* raw, const char (&name)[N]) {
    return std::memcmp(raw, name, N - 1) == 0 && raw[N - 1] == '"';
}

// stageSlot for the names as the GUI and the decoder write them, straight from the input;
// -1 for anything else (which then takes keyOf and stageSlot).
int rawStageSlot(const char* raw) {
    switch (raw[0]) {
        case 'i':
            return rawIs(raw, "iBiquad") ? kIBiquad : -1;
        case 't':
            return rawIs(raw, "type") ? kType : -1;
        case 'b':
            return rawIs(raw, "bBypass") ? kBBypass : -1;
        case 'f':
            if (rawIs(raw, "frequency")) return kFrequency;
            return rawIs(raw, "filterType") ? kFilterType : -1;
        case 'q':
            return rawIs(raw, "quality") ? kQuality : -1;
        case 'g':
            return rawIs(raw, "gain") ? kGain : -1;
        case 'o':
            return rawIs(raw, "order") ? kOrder : -1;
        default:
            return -1;
    }
}

int indexIn(std::string_view key, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (key == names[i]) return static_cast<int>(i);
    return -1;
}

int paramSlot(EncoderKind kind, std::string_view key) {
    static constexpr std::string_view kGain[] = {"gain", "mute", "invert", "spkPos", "spkType"};
    static constexpr std::string_view kMixer2[] = {"gain", "input"};
    static constexpr std::string_view kDelay[] = {"sample"};
    static constexpr std::string_view kLimiter[] = {"gain", "threshold", "attack", "release"};
    static constexpr std::string_view kSource[] = {"main", "mixer", "gain"};
    static constexpr std::string_view kLoudness[] = {"loudness"};
    static constexpr std::string_view kPhase[] = {"phase", "frequency"};
    switch (kind) {
        case EncoderKind::Gain:
            return indexIn(key, kGain, std::size(kGain));
        case EncoderKind::Mixer2:
            return indexIn(key, kMixer2, std::size(kMixer2));
        case EncoderKind::Delay:
            return indexIn(key, kDelay, std::size(kDelay));
        case EncoderKind::Limiter:
            return indexIn(key, kLimiter, std::size(kLimiter));
        case EncoderKind::Source:
            return indexIn(key, kSource, std::size(kSource));
        case EncoderKind::Loudness:
            return indexIn(key, kLoudness, std::size(kLoudness));
        case EncoderKind::Phase:
            return indexIn(key, kPhase, std::size(kPhase));
        case EncoderKind::Biquad:
        case EncoderKind::Mixer:
            return -1;
    }
    return -1;
}

void resetParam(Element& e) {
    e.param = {};
    e.stagesArray = false;
    e.stagesCount = 0;
    e.mixer = MixerForm::None;
    e.rowsCount = 0;
}

// True when no value in `text` nests arrays and objects deeper than kMaxDepth, counted the way
// the JSON layer counts before it parses: over the whole text, brackets inside strings left out.
bool depthWithin(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The part of `text` the JSON layer reads: its parser takes a NUL byte where a token may begin
// for the end of the text (a NUL anywhere else makes the text invalid, which the part before
// it shows as well), while its nesting check runs over the whole text. None when that check
// fails.
std::optional<std::string_view> readPart(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return text;
    if (!depthWithin(text)) return std::nullopt;
    return text.substr(0, nul);
}

// One parser with the padded copy of the text it reads.
struct Pass {
    od::parser parser;
    std::string buffer;

    bool Load(std::string_view text, od::document& doc) {
        if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
        buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
        if (!text.empty()) std::memcpy(buffer.data(), text.data(), text.size());
        end = buffer.data() + text.size();
        return parser.iterate(buffer.data(), text.size(), buffer.size()).get(doc) == SUCCESS;
    }
    const char* end = nullptr;  // end of the text in `buffer`
};

}  // namespace

Limits Limits::For(const Layout& layout) {
    const std::uint32_t outputs = layout.outputChannelNum;
    Limits l;
    for (std::size_t i = 0; i < kVisits.size(); ++i) {
        switch (kVisits[i].kind) {
            case EncoderKind::Gain:
                l.elements[i] = outputs + 1;  // and the main gain
                break;
            case EncoderKind::Mixer2:
                l.elements[i] = layout.MixerSize();  // one cell each
                break;
            case EncoderKind::Source:
            case EncoderKind::Loudness:
                l.elements[i] = 1;  // their regions hold channel 0 only
                break;
            case EncoderKind::Biquad:
            case EncoderKind::Mixer:  // one row each at most
            case EncoderKind::Delay:
            case EncoderKind::Limiter:
            case EncoderKind::Phase:
                l.elements[i] = outputs;
                break;
        }
        l.elementsInAll += l.elements[i];
    }
    l.stagesPerElement = layout.hpBiquadNum;
    l.rowsPerElement = outputs;
    l.levelsPerRow = layout.inputChannelNum;
    const auto membersOf = [&](EncoderKind kind) {
        for (std::size_t i = 0; i < kVisits.size(); ++i)
            if (kVisits[i].kind == kind) return l.elements[i];
        return std::uint32_t{0};
    };
    l.stagesInAll = membersOf(EncoderKind::Biquad) * l.stagesPerElement;
    l.rowsInAll = membersOf(EncoderKind::Mixer) * l.rowsPerElement;
    l.levelsInAll = l.rowsInAll * l.levelsPerRow;
    return l;
}

void ParsedDoc::Clear() {
    members = {};
    elements.clear();
    stages.clear();
    rows.clear();
    levels.clear();
}

// Every function below reads one value whole, checking everything the JSON layer checks
// (simdjson's on-demand iteration checks only what is read), and returns false when the text is
// not valid. `depth` counts the arrays and objects around the value.
struct DocReader::Impl {
    Pass outer;
    Pass inner;  // for elements given as text, read while the outer document is open
    od::number number_;
    ParsedDoc* out = nullptr;
    const Limits* limits = nullptr;
    std::string refusal;  // why the last text was refused as too long; empty otherwise

    // Refuses the text: `what` holds more than `bound` of its kind.
    bool tooLong(const std::string& what, std::uint32_t bound, const char* items) {
        refusal = what + " holds more than " + std::to_string(bound) + " " + items +
                  ", more than the layout has room for";
        return false;
    }

    static bool enter(std::size_t depth) { return depth < kMaxDepth; }

    bool skip(od::value& v, std::size_t depth) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        switch (type) {
            case od::json_type::object: {
                od::object object;
                if (!enter(depth) || v.get_object().get(object) != SUCCESS) return false;
                for (auto item : object) {
                    if (item.error() != SUCCESS) return false;
                    od::field& f = item.value_unsafe();
                    std::string_view key;
                    if (!keyOf(f, key) || !skip(f.value(), depth + 1)) return false;
                }
                return true;
            }
            case od::json_type::array: {
                od::array array;
                if (!enter(depth) || v.get_array().get(array) != SUCCESS) return false;
                for (auto item : array) {
                    if (item.error() != SUCCESS) return false;
                    od::value& element = item.value_unsafe();
                    if (!skip(element, depth + 1)) return false;
                }
                return true;
            }
            case od::json_type::string: {
                std::string_view s;
                return stringOf(v, v.raw_json_token(), s);
            }
            case od::json_type::number: {
                Value n;
                return parseNumber(v, n);
            }
            case od::json_type::boolean: {
                bool b = false;
                return v.get_bool().get(b) == SUCCESS;
            }
            case od::json_type::null: {
                bool isNull = false;
                return v.is_null().get(isNull) == SUCCESS && isNull;
            }
        }
        return false;
    }

    bool value(od::value& v, std::size_t depth, Value& result) {
        result = {};
        // Nearly every value read is a number: try that first.
        if (v.get_number().get(number_) == SUCCESS && numberValue(number_, result)) return true;
        result = {};
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        switch (type) {
            case od::json_type::number:
                return parseNumber(v, result);
            case od::json_type::string: {
                std::string_view s;
                if (!stringOf(v, v.raw_json_token(), s)) return false;
                result = stringValue(s);
                return true;
            }
            case od::json_type::boolean: {
                bool b = false;
                if (v.get_bool().get(b) != SUCCESS) return false;
                if (b) result = {1, 1};
                return true;
            }
            default:
                return skip(v, depth);
        }
    }

    bool stage(od::value& v, std::size_t depth, Stage& s) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        if (type != od::json_type::object) return skip(v, depth);
        od::object object;
        if (!enter(depth) || v.get_object().get(object) != SUCCESS) return false;
        for (auto item : object) {
            if (item.error() != SUCCESS) return false;
            od::field& f = item.value_unsafe();
            int slot = rawStageSlot(f.key().raw());
            if (slot < 0) {
                std::string_view key;
                if (!keyOf(f, key)) return false;
                slot = stageSlot(key);
            }
            const bool ok = slot >= 0
                                ? value(f.value(), depth + 1, s[static_cast<std::size_t>(slot)])
                                : skip(f.value(), depth + 1);
            if (!ok) return false;
        }
        return true;
    }

    bool stages(od::value& v, std::size_t depth, Element& e) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        if (type != od::json_type::array) return skip(v, depth);
        od::array array;
        if (!enter(depth) || v.get_array().get(array) != SUCCESS) return false;
        e.stagesArray = true;
        e.stagesAt = static_cast<std::uint32_t>(out->stages.size());
        for (auto item : array) {
            if (item.error() != SUCCESS) return false;
            if (e.stagesCount == limits->stagesPerElement)
                return tooLong("\"param.biquad\"", limits->stagesPerElement, "stages");
            if (out->stages.size() == limits->stagesInAll)
                return tooLong("the document", limits->stagesInAll, "biquad stages in all");
            od::value& element = item.value_unsafe();
            // stage() adds no stage itself, so the reference stays valid.
            if (!stage(element, depth + 1, out->stages.emplace_back())) return false;
            ++e.stagesCount;
        }
        return true;
    }

    bool levels(od::value& v, std::size_t depth, std::size_t row) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        out->rows[row].levelsArray = false;
        out->rows[row].levelsCount = 0;
        if (type != od::json_type::array) return skip(v, depth);
        od::array array;
        if (!enter(depth) || v.get_array().get(array) != SUCCESS) return false;
        const auto at = static_cast<std::uint32_t>(out->levels.size());
        std::uint32_t count = 0;
        for (auto item : array) {
            if (item.error() != SUCCESS) return false;
            if (count == limits->levelsPerRow)
                return tooLong("a row of \"param.mixer\"", limits->levelsPerRow, "levels");
            if (out->levels.size() == limits->levelsInAll)
                return tooLong("the document", limits->levelsInAll, "mixer levels in all");
            Value level;
            if (!value(item.value_unsafe(), depth + 1, level)) return false;
            out->levels.push_back(static_cast<std::uint8_t>(level.i & 0xFF));
            ++count;
        }
        MixerRow& r = out->rows[row];
        r.levelsArray = true;
        r.levelsAt = at;
        r.levelsCount = count;
        return true;
    }

    bool roomForRow(const Element& e) {
        if (e.rowsCount == limits->rowsPerElement)
            return tooLong("\"param.mixer\"", limits->rowsPerElement, "rows");
        if (out->rows.size() == limits->rowsInAll)
            return tooLong("the document", limits->rowsInAll, "mixer rows in all");
        return true;
    }

    bool mixer(od::value& v, std::size_t depth, Element& e) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        if (type == od::json_type::object) {
            od::object object;
            if (!enter(depth) || v.get_object().get(object) != SUCCESS) return false;
            e.mixer = MixerForm::Object;
            e.rowsAt = static_cast<std::uint32_t>(out->rows.size());
            for (auto item : object) {
                if (item.error() != SUCCESS) return false;
                od::field& f = item.value_unsafe();
                std::string_view key;
                if (!keyOf(f, key)) return false;
                // A repeated row name keeps its first place and takes the last levels.
                std::size_t row = e.rowsAt;
                while (row < e.rowsAt + e.rowsCount && out->rows[row].name != key) ++row;
                if (row == e.rowsAt + e.rowsCount) {
                    if (!roomForRow(e)) return false;
                    out->rows.push_back(MixerRow{std::string(key)});
                    ++e.rowsCount;
                }
                if (!levels(f.value(), depth + 1, row)) return false;
            }
            return true;
        }
        if (type == od::json_type::array) {
            od::array array;
            if (!enter(depth) || v.get_array().get(array) != SUCCESS) return false;
            e.mixer = MixerForm::Array;
            e.rowsAt = static_cast<std::uint32_t>(out->rows.size());
            for (auto item : array) {
                if (item.error() != SUCCESS) return false;
                if (!roomForRow(e)) return false;
                od::value& element = item.value_unsafe();
                out->rows.emplace_back();
                ++e.rowsCount;
                if (!levels(element, depth + 1, out->rows.size() - 1)) return false;
            }
            return true;
        }
        return skip(v, depth);
    }

    bool param(od::value& v, EncoderKind kind, std::size_t depth, Element& e) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        if (type != od::json_type::object) return skip(v, depth);
        od::object object;
        if (!enter(depth) || v.get_object().get(object) != SUCCESS) return false;
        for (auto item : object) {
            if (item.error() != SUCCESS) return false;
            od::field& f = item.value_unsafe();
            std::string_view key;
            if (!keyOf(f, key)) return false;
            bool ok = false;
            if (kind == EncoderKind::Biquad && key == "biquad") {
                e.stagesArray = false;
                e.stagesCount = 0;
                ok = stages(f.value(), depth + 1, e);
            } else if (kind == EncoderKind::Mixer && key == "mixer") {
                e.mixer = MixerForm::None;
                e.rowsCount = 0;
                ok = mixer(f.value(), depth + 1, e);
            } else if (const int slot = paramSlot(kind, key); slot >= 0) {
                ok = value(f.value(), depth + 1, e.param[static_cast<std::size_t>(slot)]);
            } else {
                ok = skip(f.value(), depth + 1);
            }
            if (!ok) return false;
        }
        return true;
    }

    // An element of a module array. One given as a string is read from its text (when
    // `textAllowed`), a string inside that text is not.
    bool element(od::value& v, EncoderKind kind, std::size_t depth, bool textAllowed, Element& e) {
        od::json_type type;
        if (v.type().get(type) != SUCCESS) return false;
        if (type == od::json_type::string && textAllowed) {
            std::string_view text;
            if (!stringOf(v, v.raw_json_token(), text)) return false;
            if (!elementText(text, kind, e)) {
                if (!refusal.empty()) return false;  // too long: the whole document is refused
                e = Element{};
                e.invalidText = true;
            }
            return true;
        }
        if (type != od::json_type::object) return skip(v, depth);
        od::object object;
        if (!enter(depth) || v.get_object().get(object) != SUCCESS) return false;
        for (auto item : object) {
            if (item.error() != SUCCESS) return false;
            od::field& f = item.value_unsafe();
            std::string_view key;
            if (!keyOf(f, key)) return false;
            bool ok = false;
            if (key == "channel") {
                ok = value(f.value(), depth + 1, e.channel);
            } else if (key == "param") {
                resetParam(e);  // a repeated "param" replaces the whole object
                ok = param(f.value(), kind, depth + 1, e);
            } else {
                ok = skip(f.value(), depth + 1);
            }
            if (!ok) return false;
        }
        return true;
    }

    // `doc` is at a root that is no object: checks it is one valid value with nothing after it.
    bool rootOther(od::document& doc, od::json_type type, const char* end) {
        if (type == od::json_type::array) {
            od::array array;
            if (doc.get_array().get(array) != SUCCESS) return false;
            for (auto item : array) {
                if (item.error() != SUCCESS) return false;
                od::value& element = item.value_unsafe();
                if (!skip(element, 1)) return false;
            }
            return atEnd(doc);
        }
        std::string_view token;
        if (doc.raw_json_token().get(token) != SUCCESS) return false;
        if (token.data() + token.size() != end) return false;  // something follows
        switch (type) {
            case od::json_type::string: {
                std::string_view s;
                return stringOf(doc, token, s);
            }
            case od::json_type::number: {
                Value n;
                return parseNumberText(token, n);
            }
            case od::json_type::boolean: {
                bool b = false;
                return doc.get_bool().get(b) == SUCCESS;
            }
            case od::json_type::null:
                return doc.is_null();
            default:
                return false;
        }
    }

    static bool atEnd(od::document& doc) {
        return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }

    bool document(std::string_view whole, ParsedDoc& result) {
        result.Clear();
        out = &result;
        const auto part = readPart(whole);
        if (!part) return false;
        const std::string_view text = *part;
        Pass local;
        Pass& pass = text.size() > kKeptCapacity ? local : outer;
        od::document doc;
        if (!pass.Load(text, doc)) return false;
        od::json_type type;
        if (doc.type().get(type) != SUCCESS) return false;
        if (type != od::json_type::object) return rootOther(doc, type, pass.end);
        od::object object;
        if (doc.get_object().get(object) != SUCCESS) return false;
        for (auto item : object) {
            if (item.error() != SUCCESS) return false;
            od::field& f = item.value_unsafe();
            std::string_view key;
            if (!keyOf(f, key)) return false;
            const int visit = visitOf(key);
            if (visit < 0) {
                if (!skip(f.value(), 1)) return false;
                continue;
            }
            // A repeated member replaces the earlier one.
            ParsedDoc::Member& m = result.members[static_cast<std::size_t>(visit)];
            m = {};
            m.present = true;
            od::value v = f.value();
            od::json_type memberType;
            if (v.type().get(memberType) != SUCCESS) return false;
            if (memberType != od::json_type::array) {
                if (!skip(v, 1)) return false;
                continue;
            }
            od::array array;
            if (v.get_array().get(array) != SUCCESS) return false;
            m.array = true;
            m.at = static_cast<std::uint32_t>(result.elements.size());
            const EncoderKind kind = kVisits[static_cast<std::size_t>(visit)].kind;
            const std::uint32_t bound = limits->elements[static_cast<std::size_t>(visit)];
            for (auto entry : array) {
                if (entry.error() != SUCCESS) return false;
                if (m.count == bound) {
                    return tooLong("\"" + std::string(key) + "\"", bound,
                                   bound == 1 ? "element" : "elements");
                }
                if (result.elements.size() == limits->elementsInAll)
                    return tooLong("the document", limits->elementsInAll, "elements in all");
                od::value& ev = entry.value_unsafe();
                result.elements.emplace_back();
                if (!element(ev, kind, 2, true, result.elements.back())) return false;
                ++m.count;
            }
        }
        return atEnd(doc);
    }

    // Reads `text` as one element into `e` (reset first).
    bool elementText(std::string_view whole, EncoderKind kind, Element& e) {
        e = Element{};
        const auto part = readPart(whole);
        if (!part) return false;
        const std::string_view text = *part;
        Pass local;
        Pass& pass = text.size() > kKeptCapacity ? local : inner;
        od::document doc;
        if (!pass.Load(text, doc)) return false;
        od::json_type type;
        if (doc.type().get(type) != SUCCESS) return false;
        if (type != od::json_type::object) return rootOther(doc, type, pass.end);
        // The root object read as an element: the same walk as for a nested one.
        od::value root;
        if (doc.get_value().get(root) != SUCCESS) return false;
        if (!element(root, kind, 0, false, e)) return false;
        return atEnd(doc);
    }
};

DocReader::DocReader() : impl_(std::make_unique<Impl>()) {}
DocReader::~DocReader() = default;

DocReader& DocReader::ForThisThread() {
    thread_local DocReader reader;
    return reader;
}

ReadResult DocReader::ReadDocument(std::string_view text, const Limits& limits, ParsedDoc& out) {
    impl_->limits = &limits;
    impl_->refusal.clear();
    if (impl_->document(text, out)) return ReadResult::Read;
    return impl_->refusal.empty() ? ReadResult::NotJson : ReadResult::TooLong;
}

ReadResult DocReader::ReadElement(std::string_view text, EncoderKind kind, const Limits& limits,
                                  ParsedDoc& out) {
    impl_->out = &out;
    impl_->limits = &limits;
    impl_->refusal.clear();
    Element e;
    if (!impl_->elementText(text, kind, e)) {
        return impl_->refusal.empty() ? ReadResult::NotJson : ReadResult::TooLong;
    }
    out.elements.push_back(e);
    return ReadResult::Read;
}

const std::string& DocReader::Refusal() const { return impl_->refusal; }

}  // namespace eq::detail
