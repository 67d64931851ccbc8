// Transcript records kept as JSON text: the one check of such a text by the
// application's reading rules, the test for an object that repeats the key
// "__proto__", and the one re-encoder of a record that does. The engine's
// record test (hydrate) and the application's RawRecord::from_wire both use
// these, so what the engine sends as a record is what the application takes.
//
// Every function is pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace protocol {

struct RawRecord;

// What a check of one JSON text found.
struct JsonCheck {
  bool valid = false;        // exactly one value, white space around it only, within the depth limit
  bool proto_twice = false;  // some object holds the key "__proto__" twice (only when valid)
};

// Reads `text` as exactly one JSON value by the rules of the application's
// frame reader (json::Reader): RFC 8259 syntax, UTF-8, escapes of paired
// surrogates only, numbers within binary64, containers at most `max_depth`
// levels deep (the value's own as 1), space/tab/LF/CR around it. Builds
// nothing.
JsonCheck check_json_text(std::string_view text, int max_depth = json::kMaxDepth);

// True exactly when `text` reads as one value (127 levels at most) in which
// some object holds the key "__proto__" (after unescaping) two or more times;
// false for every text that does not read.
bool has_duplicate_proto_key(std::string_view text);

// The cheap test before the scan: whether `text` holds the bytes "__proto__"
// or an escape "\u" (through which a key may spell any of its letters).
bool may_name_proto(std::string_view text);

// `text` read as one value (at most `max_depth` levels; a repeated key keeps
// its first position and its last value) and written back compactly. None
// when it does not read.
std::optional<std::string> reencode_json(std::string_view text, int max_depth = json::kMaxDepth);

namespace detail {

// Checks the syntax of the one value at text[pos] (white space before it is
// skipped) without building anything, and moves `pos` past it. `depth` is the
// level of the container holding the value (0 at the top); a container above
// `max_depth` fails. Bytes above 0x7F inside strings are not judged here: the
// caller checks the whole text as UTF-8 once (outside strings such a byte
// fails anyway). `proto_twice`, when given, is set when some object repeats
// the key "__proto__".
bool scan_json_value(std::string_view text, std::size_t& pos, int depth, int max_depth, bool* proto_twice);

// Whether all of `text` is well-formed UTF-8.
bool whole_text_is_utf8(std::string_view text);

// RawRecord::from_wire for a text already scanned (scan_json_value over the
// whole text as one value, the text valid UTF-8) with its duplicate finding:
// the same record, without reading the text again.
RawRecord record_from_scanned(std::string text, bool proto_twice);

}  // namespace detail
}  // namespace protocol
