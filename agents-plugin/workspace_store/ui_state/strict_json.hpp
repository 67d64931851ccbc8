// Strict reading of small JSON documents that the application keeps as text
// (the UI state file): one value with optional white space around it, strings
// of valid UTF-8 without lone surrogate escapes, no comments, no trailing
// commas, at most 127 nesting levels, and no key given twice in one object.
// A failure of the text itself ends with " at line L column C" (1-based, the
// column counted in bytes, pointing at the byte where reading stopped).
//
// The typed conversions read members of the parsed value and fail with the
// record readers' texts ("invalid type: <found>, expected <what>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace ui_state::strict {

template <class T>
using Result = std::expected<T, std::string>;

// Nesting limit: the outermost array or object is level 1; a container at
// level 128 fails.
inline constexpr std::size_t kMaxDepth = 127;

// The whole text as one value, every object's members in document order.
Result<json::Value> parse(std::string_view text);

// The one member of the top level that a version probe looks at: of an
// object, the member `key`; of an array, its first element; nullopt when there
// is none. The text must still be one well-formed value, but nothing else of
// it is kept or interpreted, so only a repeated `key` at the top level is
// refused. A container found for `key` stands as an empty one of its kind.
// Any other top level fails as a wrong type expecting `record`.
Result<std::optional<json::Value>> top_member(std::string_view text, std::string_view key, std::string_view record);

// How a value is named in failures: "null", "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& v);
// "invalid type: <found>, expected <expected>".
std::string wrong_type(const json::Value& found, std::string_view expected);
// "duplicate field `<key>`".
std::string duplicate_field(std::string_view key);

Result<std::uint32_t> to_u32(const json::Value& v);  // expected "u32"
Result<std::string> to_string(const json::Value& v);  // expected "a string"
Result<bool> to_bool(const json::Value& v);           // expected "a boolean"

}  // namespace ui_state::strict
