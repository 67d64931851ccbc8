// The strict readers of decimals that come from outside (program output, file
// names, environment values, the fields of a date-time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// An unsigned decimal of at most `max`: one optional leading "+", then one or
// more digits only; none for anything else (a sign alone, "-", white space,
// overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The decimal value of the bytes [start, end) of `text`: digits only; none
// when the range is empty or out of the text, a bound is not on a character
// boundary (the text's end is one), or the value does not fit a signed 64-bit
// number. The fields of a date-time are read with it.
std::optional<std::int64_t> parse_decimal_range(std::string_view text, std::size_t start, std::size_t end);

}  // namespace kit
