// Small text and value helpers of the session server, and the escapes that
// make text from outside the process (client labels, capabilities, agent ids,
// tool names) safe to write into a one-line log record: no value can end the
// line, start a forged one, or hide itself behind control characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "kit/decimal.hpp"

namespace server {

// The first n characters of `text`, a character being one UTF-8 code point
// counted by its lead byte (never split). The whole text when it has at most
// n characters, and when n is 0.
std::string truncate_chars(std::string_view text, std::size_t n);

// Log escapes. Backslash, tab, carriage return and line feed are written as
// \\ \t \r \n; every other control, non-printable (including line and
// paragraph separators, format characters and spaces other than U+0020) or
// combining code point as \u{<lower-case hex>}; a byte that is not part of
// valid UTF-8 as \x<two lower-case hex digits>. Other text is kept as it is.
//
// The client label form: the escaped text between double quotes, with a
// backslash before a double quote.
std::string log_quoted(std::string_view text);
// The capability form: the same escapes plus a backslash before a double or a
// single quote, without surrounding quotes.
std::string log_escaped(std::string_view text);
// The form of a bare key=value field (agent ids, tool names): log_escaped,
// and a space written as \u{20} so that a value cannot forge further fields.
std::string log_value(std::string_view text);

// a when present; else b when present; else c unless skip_c is set.
std::optional<std::string> first_present(std::optional<std::string> a, std::optional<std::string> b,
                                         std::optional<std::string> c, bool skip_c);

// The value of `key` when `object` is present and the value is a string of one
// or more ASCII letters and nothing else; otherwise "-".
std::string letters_or_dash(const json::Object* object, std::string_view key);

// The decimal value of the bytes [start, end) of `text` (kit's reader, which
// the date-time fields of a transcript's records are read with).
using kit::parse_decimal_range;

}  // namespace server
