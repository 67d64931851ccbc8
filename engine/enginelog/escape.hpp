// Escaping of outside values written into engine log lines, so that a label,
// a provider's text or a reason can never forge a line or a field.
//
// Backslash, tab, carriage return and line feed are written as \\ \t \r \n;
// every other control, non-printable (including line and paragraph separators,
// format characters and spaces other than U+0020) or combining code point as
// \u{<lower-case hex>}; a byte that is not part of valid UTF-8 as \x<two
// lower-case hex digits>. Other text is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace enginelog {

// The escaped text between double quotes, with a backslash before a double quote.
std::string quoted(std::string_view text);
// The same escapes plus a backslash before a double or a single quote, without quotes.
std::string escaped(std::string_view text);
// The form of a bare key=value field: `escaped`, and a space written as \u{20}
// so that a value cannot forge further fields.
std::string value(std::string_view text);

}  // namespace enginelog
