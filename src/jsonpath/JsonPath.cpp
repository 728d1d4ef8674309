/*
 * Text is scanned for nesting depth before nlohmann's parser sees it, so over-deep input is
 * refused before a tree exists. Reads then walk the tree along the path and end in a node, an
 * array length or nothing, which the value readers turn into a string, integer or double. Writes
 * split the path first and walk down, replacing nulls with containers until the last element is
 * stored. The overloads taking text parse it, call the document overload and, for writes, dump the
 * result. MemberSpan works beside the tree: it listens to parser events to learn where one
 * member's characters lie.
 */
#include "jsonpath/JsonPath.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace jsonpath {
namespace {

using common::Error;
using common::ErrorKind;

Error invalidJson() { return Error(ErrorKind::InvalidArgument, std::string(kInvalidJson)); }

// A non-empty path gives one element more than it has unescaped dots: "a..b" becomes "a", "", "b",
// and "a." ends in an empty element.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> elements;
    if (path.empty()) return elements;
    std::string cur;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // The character after a backslash is taken literally, so `a\.b` is the single element
        // "a.b". A backslash that ends the path has nothing to escape and is kept as itself.
        if (c == '\\' && i + 1 < path.size()) {
            cur.push_back(path[++i]);
        } else if (c == '.') {
            elements.push_back(std::move(cur));
            // The string was just moved from, so clearing puts it back into a known empty state
            // before more characters are added.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    elements.push_back(std::move(cur));
    return elements;
}

std::optional<std::size_t> parseIndex(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole element must be digits: "12x" stops before the end, "x" has no digits and an
    // overflowing number sets ec. Leading zeros pass, so "007" is 7.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (s[0] == '+' || s[0] == '-') return std::nullopt;
    return v;
}

// The kind of the node decides what an element means: in an object "10" is a member name, in an
// array it is an index. Scalars have no children. The result points into `node` and lives no
// longer than the tree does.
const Json* child(const Json& node, std::string_view element) {
    if (node.is_object()) {
        auto it = node.find(element);
        return it == node.end() ? nullptr : &*it;
    }
    if (node.is_array()) {
        auto idx = parseIndex(element);
        // The bound is checked first because the const operator[] of an array does not check it.
        if (!idx || *idx >= node.size()) return nullptr;
        return &node[*idx];
    }
    return nullptr;
}

// The node at `path`, or the array length when the path ends in "#".
struct Resolved {
    // At most one of the two fields is set; with both unset the path leads nowhere.
    const Json* node = nullptr;
    std::optional<std::size_t> length;
};

// Cuts elements as it walks, reusing one buffer instead of building a list. The escape rule must
// stay the same as in splitPath, or a path that was set could not be read back.
Resolved resolve(const Json& root, std::string_view path) {
    const Json* cur = &root;
    if (path.empty()) return {cur, std::nullopt};
    std::string element;
    std::size_t i = 0;
    while (true) {
        // Cut one element, undoing escapes.
        element.clear();
        for (; i < path.size() && path[i] != '.'; ++i) {
            // Stepping over the backslash here keeps an escaped dot away from the loop condition,
            // which would otherwise end the element at it.
            if (path[i] == '\\' && i + 1 < path.size()) ++i;
            element.push_back(path[i]);
        }
        bool last = i >= path.size();
        // Only a final "#" asks for a length; in the middle of a path it is an ordinary element. A
        // node that is no array gives length 0 rather than a missing result.
        if (last && element == "#") {
            return {nullptr, cur->is_array() ? cur->size() : 0};
        }
        cur = child(*cur, element);
        if (cur == nullptr) return {};
        if (last) return {cur, std::nullopt};
        ++i;  // skip the '.'
    }
}

// True when no value in `text` nests arrays and objects deeper than kMaxDepth. Brackets inside
// strings do not count. One pass without allocation, so even a huge text is refused cheaply
// before the parser builds anything.
bool depthWithin(std::string_view text) {
    // Counts the containers open at this point, not their total: "[[1],[2]]" reaches 2. Mismatched
    // brackets are left for the parser to refuse.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // The 256th open bracket still passes and the 257th ends the scan.
                if (++depth > kMaxDepth) return false;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned counter round to a huge
                // depth.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<Json> parseOpt(std::string_view text) {
    if (!depthWithin(text)) return std::nullopt;
    // The final false turns exceptions off, so a syntax error comes back as a discarded value,
    // which the next line checks.
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::int64_t truncate(double d) {
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    // The limits are tested before the cast because casting a double outside the integer's range
    // is undefined. -2^63 itself fits, hence the strict comparison below; -3.99 becomes -3 and
    // 1e300 the maximum.
    if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Chooses the container that replaces a null in Set: "0" and "-1" call for an array, "name" for an
// object.
bool isIndexOrAppend(std::string_view element) {
    return element == "-1" || parseIndex(element).has_value();
}

// Where a member's value lies in a text, found by reading the text's events with a cursor on
// the parser's input: a key is read up to its closing quote, a container up to its bracket, a
// string up to its quote and a literal exactly; a number one character past its end.
class MemberSpan {
public:
    // The parser's input: characters of the text, each read moving the shared cursor.
    struct Cursor {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        const char* at;
        const char** read;  // how far the parser has read

        reference operator*() const { return *at; }
        // The parser works on its own copies of the cursor, so the position is written through the
        // shared pointer, where MemberSpan can see it.
        Cursor& operator++() {
            *read = ++at;
            return *this;
        }
        Cursor operator++(int) {
            Cursor before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Cursor& other) const { return at == other.at; }
        bool operator!=(const Cursor& other) const { return at != other.at; }
    };

    // Both views must outlive this object, and the object must stay in place while Find runs,
    // since the cursors point at read_.
    MemberSpan(std::string_view text, std::string_view name)
        : text_(text), name_(name), read_(text.data()) {}

    // Runs the parser with this object as its event handler. The result is a view into the text,
    // or nothing when the member is absent or parsing stops early.
    std::optional<std::string_view> Find() {
        const Cursor first{text_.data(), &read_};
        const Cursor last{text_.data() + text_.size(), &read_};
        if (!Json::sax_parse(first, last, this)) return std::nullopt;
        return found_;
    }

    // The parser's events.
    bool null() { return value(false); }
    bool boolean(bool) { return value(false); }
    // Numbers pass true because the parser learns that a number has ended only by reading the
    // character after it.
    bool number_integer(Json::number_integer_t) { return value(true); }
    bool number_unsigned(Json::number_unsigned_t) { return value(true); }
    bool number_float(Json::number_float_t, const std::string&) { return value(true); }
    bool string(std::string&) { return value(false); }
    bool binary(Json::binary_t&) { return value(false); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // At depth 1 a key belongs to the top-level object. `k` arrives with its escapes undone, while
    // the offset counts the characters as written.
    bool key(std::string& k) {
        if (depth_ == 1 && k == name_) keyEnd_ = offset();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(read_ - text_.data()); }
    bool open() {
        ++depth_;
        return true;
    }
    // The depth drops first, so the container counts as a value of its parent's level. For
    // {"body":{"x":1}} the 1 ends at depth 2 and is ignored, and the inner brace then ends the
    // member at depth 1.
    bool close() {
        --depth_;
        return value(false);
    }
    // A value ended; it is the member's when it ends at the top level right after its key.
    bool value(bool number) {
        if (depth_ != 1 || !keyEnd_) return true;
        std::size_t from = *keyEnd_;
        // Cleared so that the next member's value is not taken for this one. A repeated key sets
        // it again and found_ is overwritten, so the last one wins.
        keyEnd_.reset();
        // Only blanks and a colon can stand between the key and its value, and a value is known to
        // follow, so the skipping below stops inside the text.
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (blank(text_[from]) || text_[from] == ':') ++from;
        std::size_t to = offset();
        if (number) {
            // Takes back the character read past the number: in {"body":12} the span first ends
            // after the brace and is cut to "12". A number itself contains none of these
            // characters.
            while (to > from && (blank(text_[to - 1]) || text_[to - 1] == ',' ||
                                 text_[to - 1] == '}' || text_[to - 1] == ']'))
                --to;
        }
        found_ = text_.substr(from, to - from);
        return true;
    }

    std::string_view text_;
    std::string_view name_;
    const char* read_;
    // Containers open around the current event; 1 means directly inside the top-level one.
    int depth_ = 0;
    std::optional<std::size_t> keyEnd_;  // just past the member's key, until its value ends
    std::optional<std::string_view> found_;
};

}  // namespace

// Reads the text twice: once to build the tree without the member, which also validates the whole
// text, and once to find the member's characters.
common::Result<Apart> ParseApart(std::string_view text, std::string_view name) {
    if (!depthWithin(text)) return invalidJson();
    // The member's subtree is read but never stored.
    const Json::parser_callback_t leaveOut = [name](int depth, Json::parse_event_t event,
                                                    Json& parsed) {
        // Returning false at a key event makes the parser drop that member. Depth 1 limits this to
        // the top-level object, so the inner "body" of {"x":{"body":1}} stays in the tree.
        return !(depth == 1 && event == Json::parse_event_t::key && parsed.is_string() &&
                 parsed.get_ref<const std::string&>() == name);
    };
    Apart out;
    out.rest = Json::parse(text.begin(), text.end(), leaveOut, false);
    if (out.rest.is_discarded()) return invalidJson();
    // Only an object has named members; for other values the member stays unset.
    if (out.rest.is_object()) out.member = MemberSpan(text, name).Find();
    return out;
}

bool Valid(std::string_view text) {
    return depthWithin(text) && Json::accept(text.begin(), text.end());
}

common::Result<Json> Parse(std::string_view text) {
    auto doc = parseOpt(text);
    if (!doc) return invalidJson();
    return std::move(*doc);
}

const Json* Find(const Json& root, std::string_view path) { return resolve(root, path).node; }

// Null reads like a missing value here, whereas RawOf gives "null" for it. A string is returned
// without the quotes and escapes that Dump would add.
std::string StringOf(const Json* node) {
    if (node == nullptr || node->is_null()) return {};
    if (node->is_string()) return node->get_ref<const std::string&>();
    return Dump(*node);
}

std::string RawOf(const Json* node) { return node == nullptr ? std::string() : Dump(*node); }

std::int64_t IntOf(const Json* node) {
    if (node == nullptr) return 0;
    switch (node->type()) {
        case Json::value_t::number_integer:
            return node->get<std::int64_t>();
        // 18446744073709551615 has all 64 bits set and so reads as -1.
        case Json::value_t::number_unsigned:
            // Values are kept by their low bits.
            return static_cast<std::int64_t>(node->get<std::uint64_t>());
        case Json::value_t::number_float:
            return truncate(node->get<double>());
        case Json::value_t::boolean:
            return node->get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            const auto& s = node->get_ref<const std::string&>();
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // The whole string must be one integer in range: "-12" gives -12, while "2.5", " 1"
            // and an overflowing number give 0 and are not rounded or saturated.
            if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
            return v;
        }
        default:
            return 0;
    }
}

double NumberOf(const Json* node) {
    if (node == nullptr) return 0;
    switch (node->type()) {
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return node->get<double>();
        case Json::value_t::boolean:
            return node->get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            const auto& s = node->get_ref<const std::string&>();
            double v = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // from_chars also accepts "inf" and "nan", so the finite check is needed to turn those
            // into 0.
            if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v))
                return 0;
            return v;
        }
        default:
            return 0;
    }
}

// A null value exists, and so does a final "#" after any node that is found, even one that is no
// array.
bool Exists(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    return r.node != nullptr || r.length.has_value();
}

// "list" and "list.#" give the same number for an array.
std::size_t Length(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    if (r.length) return *r.length;
    return r.node != nullptr && r.node->is_array() ? r.node->size() : 0;
}

std::string String(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    return r.length ? std::to_string(*r.length) : StringOf(r.node);
}

std::string Raw(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    return r.length ? std::to_string(*r.length) : RawOf(r.node);
}

std::int64_t Int(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    return r.length ? static_cast<std::int64_t>(*r.length) : IntOf(r.node);
}

double Number(const Json& root, std::string_view path) {
    auto r = resolve(root, path);
    return r.length ? static_cast<double>(*r.length) : NumberOf(r.node);
}

// These overloads parse the whole text on every call, so several reads of one text are cheaper
// through Parse and the document overloads.
bool Exists(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc && Exists(*doc, path);
}
std::size_t Length(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc ? Length(*doc, path) : 0;
}
std::string String(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc ? String(*doc, path) : std::string();
}
std::string Raw(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc ? Raw(*doc, path) : std::string();
}
std::int64_t Int(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc ? Int(*doc, path) : 0;
}
double Number(std::string_view text, std::string_view path) {
    auto doc = parseOpt(text);
    return doc ? Number(*doc, path) : 0;
}

// Walks down with `cur` on the container for the current element. On "list.0.name" with a null
// root, "list" is added as null, turns into an array for "0", gains a null there, and that turns
// into an object for "name".
common::Status Set(Json& root, std::string_view path, Json value) {
    if (path.empty()) return Error(ErrorKind::InvalidArgument, "empty json path");
    auto elements = splitPath(path);
    // Bounds the levels a path can add, since the depth scan covers only texts that are parsed.
    if (elements.size() > kMaxDepth)
        return Error(ErrorKind::InvalidArgument,
                     "json path of more than " + std::to_string(kMaxDepth) + " elements");
    auto conflict = [&] {
        return Error(ErrorKind::InvalidArgument,
                     "json path " + std::string(path) + " does not fit the document");
    };
    // Must come before the loop, where a null met by "0" or "-1" would become an array instead of
    // an object.
    if (root.is_null()) root = Json::object();
    Json* cur = &root;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        bool last = i + 1 == elements.size();
        if (cur->is_null()) *cur = isIndexOrAppend(element) ? Json::array() : Json::object();
        Json* next = nullptr;
        if (cur->is_object()) {
            auto it = cur->find(element);
            if (it == cur->end()) {
                if (last) {
                    (*cur)[element] = std::move(value);
                    return common::Ok();
                }
                next = &(*cur)[element];  // null for now; becomes a container below
            } else {
                // An existing member is overwritten where it stands, so it keeps its position in
                // the output.
                next = &*it;
            }
        } else if (cur->is_array()) {
            if (element == "-1") {
                if (!last) return conflict();
                cur->push_back(std::move(value));
                return common::Ok();
            }
            auto idx = parseIndex(element);
            // An index equal to the size appends: in [1,2] index 2 is accepted and index 3 is a
            // conflict.
            if (!idx || *idx > cur->size()) return conflict();
            if (*idx == cur->size()) cur->push_back(nullptr);
            // The address is taken after push_back, which may move the array's elements.
            next = &(*cur)[*idx];
        } else {
            return conflict();
        }
        if (last) {
            *next = std::move(value);
            return common::Ok();
        }
        cur = next;
    }
    return common::Ok();
}

common::Result<std::string> Set(std::string_view text, std::string_view path, Json value) {
    Json doc;
    // With an empty text `doc` stays null, and the document Set turns it into an object.
    if (!text.empty()) {
        auto parsed = parseOpt(text);
        if (!parsed) return invalidJson();
        doc = std::move(*parsed);
    }
    // On failure the partly changed `doc` is simply dropped, so the caller sees only the error.
    if (auto st = Set(doc, path, std::move(value)); !st) return st.Err();
    return Dump(doc);
}

common::Result<std::string> SetString(std::string_view text, std::string_view path,
                                      std::string_view value) {
    // Wrapping in a std::string makes the value a JSON string even when it looks like JSON itself.
    return Set(text, path, Json(std::string(value)));
}

common::Result<std::string> SetRaw(std::string_view text, std::string_view path,
                                   std::string_view raw) {
    // The value is parsed before the text is looked at, and its own spacing is lost when the
    // result is dumped.
    auto value = parseOpt(raw);
    if (!value) return invalidJson();
    return Set(text, path, std::move(*value));
}

std::string Dump(const Json& value) {
    // -1 selects output without line breaks or indentation, and false leaves non-ASCII characters
    // unescaped.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace jsonpath
