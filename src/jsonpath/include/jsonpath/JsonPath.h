#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/Result.h"

/// Reading and writing JSON texts by dotted path, shared by every request handler.
///
/// A path is a list of elements separated by '.': member names of objects and decimal indexes
/// of arrays ("body.list.2.name"). A '.' inside a member name is written "\.". As the last
/// element, "#" stands for the length of the array before it ("body.list.#"). When setting,
/// "-1" as the last element appends to an array.
///
/// Value reading rules (the ones of the parameter codec):
/// - `String`: a string's content; numbers, booleans, objects and arrays as their JSON text;
///   null and missing values as the empty text.
/// - `Raw`: the JSON text of the value (compact); the empty text when missing.
/// - `Int`: a number truncated toward zero (saturated at the 64-bit limits), a string holding a
///   decimal integer parsed, true as 1, anything else 0.
/// - `Number`: a number as is, a string holding a number parsed, true as 1, anything else 0
///   (also 0 for a string that parses to an infinite or out-of-range value).
namespace jsonpath {

/// Objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

/// The error text of a text that is not one complete JSON value.
inline constexpr std::string_view kInvalidJson = "invalid json";

/// The deepest nesting of arrays and objects accepted from a text. Outside input is read only
/// through Valid and Parse, and every later step over a document (dumping a member, copying,
/// walking it) recurses once per level, so a deeper text is refused as invalid JSON instead
/// of being allowed to exhaust the stack.
inline constexpr std::size_t kMaxDepth = 256;

/// True when `text` is one complete JSON value nested at most kMaxDepth deep.
bool Valid(std::string_view text);

/// Parses `text`; InvalidArgument "invalid json" when it is not valid (see Valid).
common::Result<Json> Parse(std::string_view text);

/// A text parsed with one member of its top-level object kept apart as its raw text.
struct Apart {
    Json rest;                               // the text without the member
    std::optional<std::string_view> member;  // the member's value as written (a view into the
                                             // text); none when the text has no such member
};
/// Parses `text` (see Parse), except that the value of the top-level member `name` is never
/// built as a tree: a large value (a whole parameter document inside a request) costs no more
/// than its text. A member given twice is read as Parse reads it: the last one counts.
common::Result<Apart> ParseApart(std::string_view text, std::string_view name);

/// The node at `path` under `root`, or nullptr. The empty path is `root` itself.
/// A path ending in "#" names no node (use `Length`).
const Json* Find(const Json& root, std::string_view path);

/// Readers of one node (nullptr meaning missing) with the rules above.
std::string StringOf(const Json* node);
std::string RawOf(const Json* node);
std::int64_t IntOf(const Json* node);
double NumberOf(const Json* node);

/// Readers of a parsed document by path. A path ending in "#" reads the array length
/// (0 when the node before it is no array).
bool Exists(const Json& root, std::string_view path);
std::size_t Length(const Json& root, std::string_view path);
std::string String(const Json& root, std::string_view path);
std::string Raw(const Json& root, std::string_view path);
std::int64_t Int(const Json& root, std::string_view path);
double Number(const Json& root, std::string_view path);

/// The same readers over a text; an invalid text reads as missing everywhere.
bool Exists(std::string_view text, std::string_view path);
std::size_t Length(std::string_view text, std::string_view path);
std::string String(std::string_view text, std::string_view path);
std::string Raw(std::string_view text, std::string_view path);
std::int64_t Int(std::string_view text, std::string_view path);
double Number(std::string_view text, std::string_view path);

/// Calls `fn(element)` for each element of the array at `path`, in order; nothing when there is
/// no array there.
template <class Fn>
void ForEach(const Json& root, std::string_view path, Fn&& fn) {
    const Json* node = Find(root, path);
    if (node == nullptr || !node->is_array()) return;
    for (const Json& element : *node) fn(element);
}

/// Stores `value` at `path` in `root`, creating missing members in insertion order (an array
/// when the next element is an index or "-1", an object otherwise). An index past the end of
/// an array pads it with nulls; "-1" as the last element appends. A null `root` becomes an
/// object. Errors (InvalidArgument): an empty path or one of over kMaxDepth elements, "-1" before
/// the last element, an index more than one past the end, a path through a number, string or
/// boolean or into an array with a member name; `root` may then hold containers made on the way.
common::Status Set(Json& root, std::string_view path, Json value);

/// Sets on a JSON text and returns the new compact text (the input is never changed). The empty
/// text starts an object, so a reply can be built member by member: Set("", "method", "version")
/// gives {"method":"version"}. An invalid text gives "invalid json".
common::Result<std::string> Set(std::string_view text, std::string_view path, Json value);
/// Sets a string value (stored as a JSON string, its quotes escaped).
common::Result<std::string> SetString(std::string_view text, std::string_view path,
                                      std::string_view value);
/// Sets a value given as JSON text (an object stays an object); "invalid json" when `raw` is
/// not valid.
common::Result<std::string> SetRaw(std::string_view text, std::string_view path,
                                   std::string_view raw);

/// The compact JSON text of `value` (invalid UTF-8 replaced, never throws).
std::string Dump(const Json& value);

}  // namespace jsonpath
